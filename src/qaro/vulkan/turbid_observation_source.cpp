// The thermal or SIF source spectra of a built field ("turbid_observation_source"):
// one reduction dispatch over the leaves, then ten roll-ups from depth 9 to the
// roots, in one submission. The spectra stay resident; nothing is read back.
#include <stdexcept>

#include "turbid/turbid_device_records.hpp"
#include "turbid/turbid_field_layout.hpp"
#include "turbid_kernel_digests.hpp"
#include "vulkan/buffer.hpp"
#include "vulkan/turbid_field_kernel_call.hpp"
#include "vulkan/turbid_field_kernels.hpp"
#include "vulkan/vulkan_context.hpp"

namespace qaro::backend {

namespace {

using vulkan::Buffer;

// Push constants shared by every dispatch of one call. Only `pass` and `level` change between
// them; the layout has to match the kernel's block.
struct ObservationPush {
    uint32_t pass = 0;  // 0 reduction, 1 roll-up
    uint32_t kind = 0;
    uint32_t sample_count = 0;
    uint32_t cell_count = 0;
    uint32_t band_count = 0;
    uint32_t excitation_count = 0;
    uint32_t level = 0;
    uint32_t zero = 0;
};
// Eight 32-bit words without padding; a new field would change the size that the kernel call is
// set up with.
static_assert(sizeof(ObservationPush) == 32);

// The two per-band tables of the kernel: thermal emissivity per band and one
// zero, or the SIF forward and backward matrices.
struct ObservationTables {
    std::vector<float> first;
    std::vector<float> second;
};

// Checks the table sizes for the chosen kind and throws on a mismatch, before any Buffer is
// created. Inputs that belong to the other kind are not checked.
ObservationTables observation_tables(TurbidObservationSourceKind kind, const std::vector<float>& wavelengths,
                                     const std::vector<float>& emissivity, const std::vector<float>& excitation,
                                     const std::vector<float>& forward, const std::vector<float>& backward) {
    const size_t bands = wavelengths.size();
    if (kind == TurbidObservationSourceKind::thermal_emission) {
        if (emissivity.size() != 1 && emissivity.size() != bands)
            throw std::invalid_argument("invalid Vulkan thermal emissivity");
        // A single emissivity is spread over the bands: 0.95 with 3 bands becomes {0.95, 0.95,
        // 0.95}. The lone zero keeps the second table non-empty, since a Vulkan buffer cannot have
        // size zero.
        return {emissivity.size() == 1 ? std::vector<float>(bands, emissivity[0]) : emissivity, {0.0f}};
    }
    // Each matrix has one value per pair of band and excitation wavelength, so 10 bands and 4
    // excitations need 40. Without the empty test, two empty matrices would match a product of
    // zero.
    if (excitation.empty() || forward.size() != bands * excitation.size() ||
        backward.size() != bands * excitation.size())
        throw std::invalid_argument("invalid Vulkan SIF source matrices");
    return {forward, backward};
}

Buffer uploaded(vulkan::VulkanContext& context, const std::vector<float>& values) {
    Buffer b(context, 4 * values.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vulkan::kHostVisibleCoherent);
    b.upload(values.data(), 4 * values.size());
    return b;
}

}  // namespace

// Writes the spectra into `front` and `back`, which the caller owns and must have sized for every
// bin, cell and band.
void assemble_turbid_observation_source_vulkan(
    vulkan::VulkanContext& context, const std::string& path, const Buffer& samples, const Buffer& state,
    const Buffer& direct_spectrum, const Buffer& diffuse_spectrum, const Buffer& owner_offsets, const Buffer& cells,
    const Buffer& bounds, const Buffer& bins, const Buffer& front, const Buffer& back, uint32_t sample_count,
    uint32_t cell_count, TurbidObservationSourceKind kind, const std::vector<float>& wavelengths,
    const std::vector<float>& emissivity, const std::vector<float>& excitation_wavelengths,
    const std::vector<float>& forward_matrix, const std::vector<float>& backward_matrix) {
    if (kind == TurbidObservationSourceKind::none || wavelengths.empty() || sample_count == 0 || cell_count == 0)
        throw std::invalid_argument("invalid Vulkan Turbid observation source");
    const ObservationTables tables =
        observation_tables(kind, wavelengths, emissivity, excitation_wavelengths, forward_matrix, backward_matrix);
    // One work item per bin, cell and band. The product is formed in 64 bits so that a count
    // beyond 32 bits is seen by the check below and not wrapped.
    const uint64_t items = uint64_t{kTurbidBinsPerCell} * cell_count * wavelengths.size();
    if (wavelengths.size() > 0xFFFFFFFFull || items > 0xFFFFFFFFull)
        throw std::overflow_error("Vulkan Turbid observation source dispatch overflow");

    // These three Buffers are local to the call and must live until the device has finished the
    // dispatches that read them.
    const Buffer wavelength_buffer = uploaded(context, wavelengths);
    const Buffer first = uploaded(context, tables.first);
    const Buffer second = uploaded(context, tables.second);
    // The order of this list is the order of the kernel's bindings, so an entry may move only
    // together with the shader.
    const vulkan::TurbidFieldKernelCall call(
        context, path, "turbid_observation_source", vulkan::turbid_kernel_digests::turbid_observation_source,
        sizeof(ObservationPush),
        {&samples, &state, &direct_spectrum, &diffuse_spectrum, &owner_offsets, &cells, &bounds, &bins,
         &wavelength_buffer, &first, &second, &front, &back});
    ObservationPush push;
    push.kind = static_cast<uint32_t>(kind);
    push.sample_count = sample_count;
    push.cell_count = cell_count;
    push.band_count = static_cast<uint32_t>(wavelengths.size());
    push.excitation_count = static_cast<uint32_t>(excitation_wavelengths.size());
    const vulkan::TurbidKernelBinding kernel = call.binding();
    // Captures `push` by reference: each dispatch is recorded with the values it holds at that
    // moment, so it can be changed between two recordings.
    auto record_turbid_observation_source_dispatch = [&](VkCommandBuffer cmd) {
        const auto dispatch = [&] {
            vulkan::record_turbid_dispatch(cmd, kernel, &push, sizeof push, items,
                                           vulkan::TurbidBarrier::compute_to_compute);
        };
        dispatch();
        push.pass = 1;
        // Goes from the deepest parents up, because a parent's sum needs its children finished;
        // the barrier of each dispatch makes the earlier writes visible. The counter is signed so
        // that the loop can end after level 0.
        for (int level = static_cast<int>(kTurbidFieldMaxDepth) - 1; level >= 0; --level) {
            push.level = static_cast<uint32_t>(level);
            dispatch();
        }
    };
    context.immediate_submit(record_turbid_observation_source_dispatch);
}

}  // namespace qaro::backend
