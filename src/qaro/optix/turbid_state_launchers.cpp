// Host side of the CUDA Turbid state kernels: unpacking a resident pool into
// transport input, assembling a radiation-stage state, reducing a state per
// owner, and the weighted-reduction test of one synthetic group.
#include <stdexcept>

#include "core/checks.hpp"
#include "optix/turbid_launchers.hpp"
#include "optix/turbid_scratch.hpp"
#include "turbid/turbid_state_planes.hpp"

namespace qaro::backend {

using optix::device_pointer;
using optix::DevicePtr;
using optix::TurbidScratch;

namespace {

// Shared by the launchers below and followed by a step label, so a failed upload of the field list
// starts with "CUDA Turbid state reduction: field upload failed: ".
constexpr const char* kPrefix = "CUDA Turbid state reduction: ";

}  // namespace

// Turns per-owner data into per-sample transport arrays. The samples and owner offsets are already
// on the device; the medium ids, instance ids and active lists come from the host and are uploaded
// to scratch buffers that last only for this call. The seven output addresses belong to the caller
// and are passed straight to the kernel.
void unpack_turbid_radiation_samples_optix(const optix::TurbidDevice& device, DeviceAddress samples,
                                           DeviceAddress owner_offsets, uint32_t sample_count, uint32_t owner_count,
                                           const int32_t* owner_medium_ids, const int32_t* owner_instance_ids,
                                           const int32_t* owner_active_offsets, const int32_t* active_medium_ids,
                                           const int32_t* active_instance_ids, uint32_t active_count,
                                           DeviceAddress positions, DeviceAddress normals, DeviceAddress medium_ids,
                                           DeviceAddress instance_ids, DeviceAddress active_offsets,
                                           DeviceAddress sample_active_medium_ids,
                                           DeviceAddress sample_active_instance_ids) {
    // The two active id arrays are left out of this test because they may be null when
    // active_count is 0.
    if (samples == 0 || owner_offsets == 0 || sample_count == 0 || owner_count == 0 || owner_medium_ids == nullptr ||
        owner_instance_ids == nullptr || owner_active_offsets == nullptr)
        throw std::invalid_argument("invalid resident OptiX Turbid radiation sample mapping");
    TurbidScratch scratch(device.api, kPrefix);
    const size_t owners = owner_count, active = active_count;
    const DevicePtr medium = scratch.alloc(4 * owners);
    const DevicePtr instance = scratch.alloc(4 * owners);
    // The offsets need one entry more than there are owners, so that the last owner's list has an
    // end too. Owners with 2, 0 and 1 active entries have the offsets 0, 2, 2, 3.
    const DevicePtr offsets = scratch.alloc(4 * (owners + 1));
    const DevicePtr active_medium = scratch.alloc(4 * active);
    const DevicePtr active_instance = scratch.alloc(4 * active);
    scratch.copy_to_device(medium, owner_medium_ids, 4 * owners, "radiation owner medium upload");
    scratch.copy_to_device(instance, owner_instance_ids, 4 * owners, "radiation owner instance upload");
    scratch.copy_to_device(offsets, owner_active_offsets, 4 * (owners + 1), "radiation owner active-offset upload");
    if (active != 0) {
        scratch.copy_to_device(active_medium, active_medium_ids, 4 * active, "radiation active medium upload");
        scratch.copy_to_device(active_instance, active_instance_ids, 4 * active, "radiation active instance upload");
    }
    const TurbidSampleUnpackArgs args{device_pointer<const turbid::TurbidLeafAreaSample>(samples),
                                      device_pointer<const uint64_t>(owner_offsets),
                                      device_pointer<const int32_t>(medium),
                                      device_pointer<const int32_t>(instance),
                                      device_pointer<const int32_t>(offsets),
                                      device_pointer<const int32_t>(active_medium),
                                      device_pointer<const int32_t>(active_instance),
                                      sample_count,
                                      owner_count,
                                      device_pointer<float>(positions),
                                      device_pointer<float>(normals),
                                      device_pointer<int32_t>(medium_ids),
                                      device_pointer<int32_t>(instance_ids),
                                      device_pointer<int32_t>(active_offsets),
                                      device_pointer<int32_t>(sample_active_medium_ids),
                                      device_pointer<int32_t>(sample_active_instance_ids)};
    scratch.check(device.kernels.unpack_radiation_samples(args), "radiation sample-unpack launch");
}

// Runs two kernels in turn. The first fills the caller's state, convergence and spectrum buffers
// from the transport results; the second reduces the two spectra to one record for each owner and
// band. The records are then downloaded and regrouped into one result per owner, in owner order.
std::vector<TurbidRadiationGroupResult> assemble_turbid_radiation_state_optix(
    const optix::TurbidDevice& device, DeviceAddress total_top, DeviceAddress total_bottom, DeviceAddress direct_top,
    DeviceAddress direct_bottom, DeviceAddress sunlit_probability, DeviceAddress samples, DeviceAddress owner_offsets,
    DeviceAddress state, DeviceAddress convergence, DeviceAddress direct_spectrum, DeviceAddress diffuse_spectrum,
    uint32_t sample_count, uint32_t owner_count, uint32_t band_count, const std::vector<float>& wavelengths,
    const std::vector<float>& reflectance, const std::vector<float>& back_reflectance,
    const std::vector<float>& transmittance) {
    // One factor is widened before multiplying, since a 32-bit product could wrap and let tables
    // of the wrong length pass the test below. For example, 70000 owners with 70000 bands give 4.9
    // billion entries, more than 32 bits can hold.
    const uint64_t optics = uint64_t{owner_count} * band_count;
    if (wavelengths.size() != band_count || reflectance.size() != optics || back_reflectance.size() != optics ||
        transmittance.size() != optics)
        throw std::invalid_argument("invalid OptiX radiation postprocess spectral shape");
    TurbidScratch scratch(device.api, kPrefix);
    // The spectral tables are scratch uploads, freed when the function returns. The uploads throw
    // on failure, so no kernel starts with a partly uploaded table.
    const DevicePtr d_wavelengths = scratch.upload(wavelengths, "radiation wavelength upload");
    const DevicePtr d_reflectance = scratch.upload(reflectance, "radiation reflectance upload");
    const DevicePtr d_back = scratch.upload(back_reflectance, "radiation back-reflectance upload");
    const DevicePtr d_transmittance = scratch.upload(transmittance, "radiation transmittance upload");
    const TurbidRadiationSampleInputs in{device_pointer<const float>(total_top),
                                         device_pointer<const float>(total_bottom),
                                         device_pointer<const float>(direct_top),
                                         device_pointer<const float>(direct_bottom),
                                         device_pointer<const float>(sunlit_probability),
                                         device_pointer<const float>(d_wavelengths),
                                         device_pointer<const float>(d_reflectance),
                                         device_pointer<const float>(d_back),
                                         device_pointer<const float>(d_transmittance),
                                         sample_count,
                                         band_count};
    const auto* d_samples = device_pointer<const turbid::TurbidLeafAreaSample>(samples);
    const auto* d_offsets = device_pointer<const uint64_t>(owner_offsets);
    const TurbidRadiationStateArgs state_args{in,
                                              d_samples,
                                              d_offsets,
                                              owner_count,
                                              device_pointer<float>(state),
                                              device_pointer<uint32_t>(convergence),
                                              device_pointer<float>(direct_spectrum),
                                              device_pointer<float>(diffuse_spectrum)};
    // This launch has to come before the reduction, which takes the direct and diffuse spectra
    // written here as its input.
    scratch.check(device.kernels.assemble_radiation_samples(state_args), "radiation state assembly launch");
    // The records are ordered by owner and then by band, so the record of owner o and band b is at
    // o * band_count + b. With 3 bands, owner 2 and band 1 are found at 2 * 3 + 1 = 7.
    const DevicePtr aggregates = scratch.alloc(optics * sizeof(DeviceRadiationAggregate));
    const TurbidRadiationReductionArgs reduce{d_samples,
                                              d_offsets,
                                              device_pointer<const float>(sunlit_probability),
                                              device_pointer<const float>(direct_spectrum),
                                              device_pointer<const float>(diffuse_spectrum),
                                              sample_count,
                                              owner_count,
                                              band_count,
                                              device_pointer<DeviceRadiationAggregate>(aggregates)};
    scratch.check(device.kernels.reduce_radiation(reduce), "radiation aggregate launch");
    std::vector<DeviceRadiationAggregate> records(optics);
    scratch.copy_to_host(records.data(), aggregates, optics * sizeof(DeviceRadiationAggregate),
                         "radiation aggregate download");
    // The instance and component ids are not set here. name_staged_groups assigns them by index,
    // so the groups must stay in the order of the pool owners.
    std::vector<TurbidRadiationGroupResult> groups(owner_count);
    for (uint64_t o = 0; o < owner_count; ++o) {
        TurbidRadiationGroupResult& g = groups[o];
        g.absorbed_sw_direct.resize(band_count);
        g.absorbed_sw_diffuse.resize(band_count);
        // Without bands there are no records to read, so the group keeps its initial values and
        // two empty spectra.
        if (band_count == 0) continue;
        // Leaf area, support and sunlit share belong to the owner and not to a band, so they are
        // taken from the record of its first band; the copies in the other bands are ignored.
        const DeviceRadiationAggregate& first = records[o * band_count];
        g.leaf_area = first.leaf_area;
        g.support = first.support;
        g.p_sun = first.p_sun;
        for (uint64_t b = 0; b < band_count; ++b) {
            g.absorbed_sw_direct[b] = records[o * band_count + b].absorbed_sw_direct;
            g.absorbed_sw_diffuse[b] = records[o * band_count + b].absorbed_sw_diffuse;
        }
    }
    return groups;
}

// Reduces the chosen fields of a state for each owner. The kernel writes one record of moments per
// owner and field into scratch memory, and the host then turns each downloaded record into
// statistics with turbid_field_statistics. The state, its convergence words and the owner offsets
// must already be on the device and are only read.
std::vector<TurbidStateAggregate> aggregate_turbid_state_optix(const optix::TurbidDevice& device,
                                                               DeviceAddress values, DeviceAddress convergence,
                                                               DeviceAddress owner_offsets, uint32_t sample_count,
                                                               uint32_t owner_count,
                                                               const std::vector<TurbidStateField>& fields) {
    std::vector<uint32_t> numbers;
    numbers.reserve(fields.size());
    // The kernel reads the field list as 32-bit unsigned numbers, so the enum values are converted
    // before the upload whatever their own width is.
    for (TurbidStateField f : fields) numbers.push_back(static_cast<uint32_t>(f));
    TurbidScratch scratch(device.api, kPrefix);
    const DevicePtr d_fields = scratch.upload(numbers, "field upload");
    // The count is computed in 64 bits and sizes both the device buffer and the host copy; 2
    // owners with 3 fields need 6 records.
    const uint64_t items = uint64_t{owner_count} * fields.size();
    const DevicePtr moments = scratch.alloc(items * sizeof(DeviceMoments));
    const TurbidStateReductionArgs args{device_pointer<const float>(values),
                                        device_pointer<const uint32_t>(convergence),
                                        device_pointer<const uint64_t>(owner_offsets),
                                        device_pointer<const uint32_t>(d_fields),
                                        sample_count,
                                        owner_count,
                                        static_cast<uint32_t>(fields.size()),
                                        device_pointer<DeviceMoments>(moments)};
    scratch.check(device.kernels.reduce_state(args), "kernel launch");
    std::vector<DeviceMoments> records(items);
    scratch.copy_to_host(records.data(), moments, items * sizeof(DeviceMoments), "aggregate download");
    std::vector<TurbidStateAggregate> out(owner_count);
    for (uint64_t o = 0; o < owner_count; ++o) {
        TurbidStateAggregate& a = out[o];
        // An empty field list leaves no record to read. The result still has one entry per owner,
        // with its initial values and no fields.
        if (fields.empty()) continue;
        // The area, support, converged and sunlit values are owner-wide, so the record of the
        // first field supplies them for the whole aggregate.
        const DeviceMoments& first = records[o * fields.size()];
        a.leaf_area = first.leaf_area;
        a.support = first.support;
        a.converged = first.converged;
        a.p_sun = first.p_sun;
        a.fields.reserve(fields.size());
        // Statistics are appended in the order of the request, so entry f of the result answers
        // fields[f]. With 3 fields, field 2 of owner 1 comes from record 1 * 3 + 2 = 5.
        for (size_t f = 0; f < fields.size(); ++f)
            a.fields.push_back(turbid_field_statistics(fields[f], records[o * fields.size() + f]));
    }
    return out;
}

// Packs the values and weights as a state with a single owner and sends it through
// aggregate_turbid_state_optix, so the test uses the same kernel and the same statistics as a real
// reduction.
TurbidWeightedReductionResult test_weighted_turbid_state_optix(const optix::TurbidDevice& device,
                                                               const std::vector<float>& values,
                                                               const std::vector<float>& weights) {
    checked_turbid_weighted_reduction_area(values, weights);
    const size_t n = values.size();
    // This comes before n is narrowed to 32 bits for the sample count below, and before any device
    // memory is taken.
    require_native_index(n, "weighted Turbid reduction value");
    const PackedTurbidState state = weighted_reduction_test_state(values, weights);
    // Two offsets describe one owner that holds all the samples; 5 values give the offsets 0 and
    // 5.
    const std::vector<uint64_t> offsets{0, n};
    TurbidScratch scratch(device.api, kPrefix);
    const DevicePtr d_values = scratch.upload(state.planes, "weighted values upload");
    const DevicePtr d_words = scratch.upload(state.convergence, "weighted convergence upload");
    const DevicePtr d_offsets = scratch.upload(offsets, "weighted offsets upload");
    // The call opens a scratch of its own for the field list and the moments. The scratch here
    // must stay alive until it returns, because it owns the three input buffers.
    const std::vector<TurbidStateAggregate> groups = aggregate_turbid_state_optix(
        device, d_values, d_words, d_offsets, static_cast<uint32_t>(n), 1, {TurbidStateField::temperature});
    // One owner and one field were requested, so each list has exactly one entry; at() would throw
    // if that ever changed.
    const TurbidStateFieldStatistics& s = groups.at(0).fields.at(0);
    return {s.mean, s.sunlit_mean, s.shaded_mean, s.second_moment, s.variance};
}

}  // namespace qaro::backend
