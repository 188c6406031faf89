// Host side of the CUDA Turbid field kernels: the bins of a field from one sort
// of the samples by bin slot, a reduction per slot and ten fixed fold passes
// (levels 9 to 0); the observation spectra the same way; and one lookup.
#include <stdexcept>

#include "optix/turbid_launchers.hpp"
#include "optix/turbid_scratch.hpp"

namespace qaro::backend {

using optix::device_pointer;
using optix::DevicePtr;
using optix::TurbidScratch;

namespace {

constexpr const char* kPrefix = "CUDA Turbid field: ";

// Samples sorted by their bin slot: the keys and the sample index of each.
struct SortedSlots {
    // Both arrays belong to the scratch passed to the sort and end with it.
    DevicePtr keys = 0, values = 0;
};

// A kernel writes one key and one sample index per sample, then the pairs are sorted by key. The
// samples and the state stay where they are; later kernels reach them through the sorted indices,
// and samples of one slot form a contiguous run.
SortedSlots sort_samples_by_slot(const optix::TurbidDevice& device, TurbidScratch& scratch, DeviceAddress samples,
                                 DeviceAddress owner_offsets, DeviceAddress cells, DeviceAddress bounds,
                                 uint32_t sample_count, uint32_t owner_count, uint32_t cell_count,
                                 const char* key_label) {
    SortedSlots s;
    // The count is widened before multiplying. In 32 bits, 1073741824 samples times 4 would wrap
    // to 0.
    s.keys = scratch.alloc(size_t{sample_count} * 4, "scratch allocation");
    s.values = scratch.alloc(size_t{sample_count} * 4, "scratch allocation");
    const TurbidFieldKeyArgs keys{device_pointer<const turbid::TurbidLeafAreaSample>(samples),
                                  device_pointer<const uint64_t>(owner_offsets),
                                  device_pointer<const DeviceTurbidFieldCell>(cells),
                                  device_pointer<const DeviceTurbidFieldBounds>(bounds),
                                  sample_count,
                                  owner_count,
                                  cell_count,
                                  device_pointer<uint32_t>(s.keys),
                                  device_pointer<uint32_t>(s.values)};
    // The key launch is checked before the sort so that a failed launch does not lead to sorting
    // unwritten arrays. The label lets the error tell which caller it came from.
    scratch.check(device.kernels.field_keys(keys), key_label);
    device.kernels.sort_pairs(device_pointer<uint32_t>(s.keys), device_pointer<uint32_t>(s.values), sample_count);
    return s;
}

// The launch grids count in 32 bits.
uint32_t slot_count_of(uint32_t cell_count) {
    // The product is formed in 64 bits so that the limit can be tested before narrowing. Were
    // there 8 bins per cell, 536870912 cells would give exactly 2^32 slots and throw.
    const uint64_t slots = uint64_t{cell_count} * kTurbidBinsPerCell;
    if (slots >= (uint64_t{1} << 32)) throw std::overflow_error("OptiX Turbid field dispatch product overflow");
    return static_cast<uint32_t>(slots);
}

}  // namespace

// Fills the caller's bins, which need one entry per slot, meaning the cell count times the bins
// per cell. Slots are first reduced from their own samples and then folded upwards into ancestors.
// The temporary key and index arrays live only for this call.
void assemble_turbid_field_optix(const optix::TurbidDevice& device, DeviceAddress samples, DeviceAddress state,
                                 DeviceAddress owner_offsets, DeviceAddress cells, DeviceAddress bounds,
                                 DeviceAddress bins, uint32_t sample_count, uint32_t owner_count, uint32_t cell_count,
                                 TurbidFieldChannels channels) {
    // The slot count is checked before any scratch is allocated or kernel launched.
    const uint32_t slots = slot_count_of(cell_count);
    TurbidScratch scratch(device.api, kPrefix);
    const SortedSlots sorted = sort_samples_by_slot(device, scratch, samples, owner_offsets, cells, bounds,
                                                    sample_count, owner_count, cell_count,
                                                    "Morton/orientation key launch");
    // The reduction needs the sorted order, since it gathers each slot from a run of equal keys.
    // The three channel values tell the kernel which quantities to read from the state, so the
    // same launch serves different fields.
    const TurbidFieldBinArgs reduce{device_pointer<const float>(state),
                                    device_pointer<const uint32_t>(sorted.keys),
                                    device_pointer<const uint32_t>(sorted.values),
                                    sample_count,
                                    slots,
                                    static_cast<uint32_t>(channels.source),
                                    static_cast<uint32_t>(channels.direct),
                                    static_cast<uint32_t>(channels.diffuse),
                                    device_pointer<DeviceTurbidFieldBin>(bins)};
    scratch.check(device.kernels.reduce_field_bins(reduce), "field reduction launch");
    // The deepest level has no children, so folding starts one above it. Going down to level 0
    // means the children's bins are complete before their parent reads them; the reverse order
    // would lose deeper contributions. The number of passes is fixed, so the host need not know
    // how deep the cells actually go.
    for (int level = kTurbidFieldMaxDepth - 1; level >= 0; --level) {
        const TurbidFieldRollupArgs rollup{device_pointer<const DeviceTurbidFieldCell>(cells), cell_count,
                                           static_cast<uint32_t>(level), device_pointer<DeviceTurbidFieldBin>(bins)};
        scratch.check(device.kernels.rollup_field_bins(rollup), "field ancestor rollup launch");
    }
    // The kernels may still be using the sorted arrays when their launches return. Waiting here
    // keeps the scratch destructor from freeing that memory too early and lets the caller use the
    // bins at once.
    scratch.check(device.kernels.device_synchronize(), "field assembly synchronization");
}

// Builds front and back spectra per slot and wavelength band. The bins are an input here, so the
// field for the same cells must already have been assembled. For thermal emission the direct and
// diffuse spectra may be 0, while the other accepted kinds need both spectra and both matrices.
void assemble_turbid_observation_source_optix(
    const optix::TurbidDevice& device, DeviceAddress samples, DeviceAddress state, DeviceAddress direct_spectrum,
    DeviceAddress diffuse_spectrum, DeviceAddress owner_offsets, DeviceAddress cells, DeviceAddress bounds,
    DeviceAddress bins, DeviceAddress front_source, DeviceAddress back_source, uint32_t sample_count,
    uint32_t owner_count, uint32_t cell_count, TurbidObservationSourceKind kind, const std::vector<float>& wavelengths,
    const std::vector<float>& emissivity, const std::vector<float>& excitation_wavelengths,
    const std::vector<float>& forward, const std::vector<float>& backward) {
    // Rejecting an empty wavelength list here also ensures that the band count used in sizes and
    // uploads below is at least 1.
    if (kind == TurbidObservationSourceKind::none || wavelengths.empty() || front_source == 0 || back_source == 0)
        throw std::invalid_argument("invalid OptiX Turbid observation source");
    const size_t b = wavelengths.size(), m = excitation_wavelengths.size();
    // Kinds other than thermal emission keep zeros, so the kernel still receives a full array with
    // one value per band.
    std::vector<float> band_emissivity(b, 0.0f);
    if (kind == TurbidObservationSourceKind::thermal_emission) {
        // Emissivity may be given per band or as one value for all bands: a single 0.97 with three
        // wavelengths becomes {0.97, 0.97, 0.97}. Two values for three wavelengths would throw.
        if (emissivity.size() == b) band_emissivity = emissivity;
        else if (emissivity.size() == 1) band_emissivity.assign(b, emissivity[0]);
        else throw std::invalid_argument("invalid OptiX thermal emissivity");
    } else if (direct_spectrum == 0 || diffuse_spectrum == 0 || m == 0 || forward.size() != b * m ||
               backward.size() != forward.size()) {
        // Each matrix needs one entry per pair of emission and excitation wavelengths, so 10 bands
        // and 5 excitation wavelengths require 50 entries in both. A missing spectrum or an empty
        // excitation list ends here too.
        throw std::invalid_argument("invalid OptiX SIF source matrices");
    }
    const uint32_t slots = slot_count_of(cell_count);
    // The launch covers slots times bands, which can exceed 32 bits even when the slots alone fit.
    // With 16777216 slots, 255 bands pass and 256 bands reach 2^32 and throw.
    if (uint64_t{slots} * b >= (uint64_t{1} << 32))
        throw std::overflow_error("OptiX Turbid field dispatch product overflow");
    TurbidScratch scratch(device.api, kPrefix);
    // Thermal emission can come with empty matrices. Asking for at least one float avoids a
    // zero-byte allocation and still gives the kernel arguments an address.
    const auto at_least_one = [](size_t count) { return (count == 0 ? 1 : count) * sizeof(float); };
    const DevicePtr d_wavelengths = scratch.alloc(at_least_one(b), "scratch allocation");
    const DevicePtr d_emissivity = scratch.alloc(at_least_one(b), "scratch allocation");
    const DevicePtr d_forward = scratch.alloc(at_least_one(forward.size()), "scratch allocation");
    const DevicePtr d_backward = scratch.alloc(at_least_one(backward.size()), "scratch allocation");
    scratch.copy_to_device(d_wavelengths, wavelengths.data(), b * sizeof(float), "observation wavelength upload");
    scratch.copy_to_device(d_emissivity, band_emissivity.data(), b * sizeof(float), "observation emissivity upload");
    // An empty matrix has nothing to copy, and its one-float placeholder stays unwritten.
    if (!forward.empty())
        scratch.copy_to_device(d_forward, forward.data(), forward.size() * sizeof(float), "SIF forward matrix upload");
    if (!backward.empty())
        scratch.copy_to_device(d_backward, backward.data(), backward.size() * sizeof(float),
                               "SIF backward matrix upload");
    // Sorting with the same cells and bounds as the field assembly gives the same slot numbers, so
    // the spectra line up with the bins that the rollup reads.
    const SortedSlots sorted = sort_samples_by_slot(device, scratch, samples, owner_offsets, cells, bounds,
                                                    sample_count, owner_count, cell_count,
                                                    "observation field key launch");
    // Leaf spectra and state are again reached through the sorted sample indices. The kind selects
    // the source model in the kernel, which is why the inputs of both models are passed in one
    // argument block.
    const TurbidObservationArgs reduce{device_pointer<const float>(state),
                                       device_pointer<const float>(direct_spectrum),
                                       device_pointer<const float>(diffuse_spectrum),
                                       device_pointer<const uint32_t>(sorted.keys),
                                       device_pointer<const uint32_t>(sorted.values),
                                       device_pointer<const float>(d_wavelengths),
                                       device_pointer<const float>(d_emissivity),
                                       device_pointer<const float>(d_forward),
                                       device_pointer<const float>(d_backward),
                                       sample_count,
                                       slots,
                                       static_cast<uint32_t>(b),
                                       static_cast<uint32_t>(m),
                                       static_cast<uint32_t>(kind),
                                       device_pointer<float>(front_source),
                                       device_pointer<float>(back_source)};
    scratch.check(device.kernels.reduce_observation_spectra(reduce), "observation spectral reduction launch");
    // As in the field assembly, children are folded before their parents. Each pass updates the
    // front and back spectra in place, so the passes must not be reordered.
    for (int level = kTurbidFieldMaxDepth - 1; level >= 0; --level) {
        // The rollup reads the assembled bins as well as the spectra; they are passed as const and
        // are not changed by this function.
        const TurbidObservationRollupArgs rollup{device_pointer<const DeviceTurbidFieldCell>(cells),
                                                 device_pointer<const DeviceTurbidFieldBin>(bins),
                                                 cell_count,
                                                 static_cast<uint32_t>(level),
                                                 static_cast<uint32_t>(b),
                                                 device_pointer<float>(front_source),
                                                 device_pointer<float>(back_source)};
        scratch.check(device.kernels.rollup_observation_spectra(rollup), "observation spectral rollup launch");
    }
    // Besides the sorted arrays, the uploaded wavelengths, emissivities and matrices are scratch
    // memory, so the kernels must finish before this function returns.
    scratch.check(device.kernels.device_synchronize(), "observation source synchronization");
}

// Evaluates one position and normal for one owner on the device and brings the answer back to the
// host. Both pointers must refer to three readable floats in host memory. The cells, bounds and
// bins have to come from a finished assembly.
TurbidFieldLookupResult lookup_turbid_field_optix(const optix::TurbidDevice& device, DeviceAddress cells,
                                                  DeviceAddress bounds, DeviceAddress bins, uint32_t owner_count,
                                                  uint32_t cell_count, uint32_t owner_index, const float* position,
                                                  const float* normal, TurbidFieldSourceKind kind) {
    TurbidScratch scratch(device.api, kPrefix);
    const DevicePtr result = scratch.alloc(sizeof(DeviceLookup), "scratch allocation");
    // Position and normal are copied by value into the arguments, so they need no device buffer of
    // their own; the result is the single allocation.
    const TurbidFieldLookupArgs args{device_pointer<const DeviceTurbidFieldCell>(cells),
                                     device_pointer<const DeviceTurbidFieldBounds>(bounds),
                                     device_pointer<const DeviceTurbidFieldBin>(bins),
                                     owner_count,
                                     cell_count,
                                     owner_index,
                                     float3{position[0], position[1], position[2]},
                                     float3{normal[0], normal[1], normal[2]},
                                     static_cast<uint32_t>(kind),
                                     device_pointer<DeviceLookup>(result)};
    scratch.check(device.kernels.lookup_field(args), "field lookup launch");
    DeviceLookup r;
    // The result must reach the host before the scratch that holds it is released at the end of
    // the call.
    scratch.copy_to_host(&r, result, sizeof r, "field lookup download");
    // Checked before the other result members are used. Throwing keeps a failed lookup apart from
    // a populated bin whose value happens to be 0.
    if (r.found == 0) throw std::invalid_argument("Turbid field lookup has no populated spatial/orientation ancestor");
    return {r.value, r.matched_depth, r.fallback_depth};
}

}  // namespace qaro::backend
