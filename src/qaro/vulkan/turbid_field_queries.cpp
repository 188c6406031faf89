// Queries of the Vulkan scene's resident Turbid fields: one lookup on the
// device, the source spectra and the integrated source read back from the
// device Buffers, and the residency list. Each resolves its token against the
// host tables first and answers only from device Buffers.
#include <algorithm>
#include <stdexcept>

#include "core/checks.hpp"
#include "turbid/turbid_device_records.hpp"
#include "vulkan/pipelines.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/turbid_field_kernels.hpp"

namespace qaro::vulkan {

namespace {

// Being noreturn, it lets callers dereference the map entry right after the guard that calls it.
[[noreturn]] void no_field_buffers() {
    throw std::runtime_error("Resident Vulkan TurbidField has no device buffers. No fallback was performed.");
}

}  // namespace

// Resolves the field, then the owner from position and selector, and only then looks for buffers.
// The kernel receives the owner index ready-made and does no owner search of its own from the
// selector.
backend::TurbidFieldLookupResult VulkanSceneManager::lookup_turbid_field(const backend::TurbidFieldToken& token,
                                                                         const float* position, const float* normal,
                                                                         backend::TurbidFieldSourceKind kind,
                                                                         const backend::TurbidFieldOwnerSelector* selector) {
    const backend::OwnedTurbidField& field = turbid_fields.resolve(token, turbid_domains, turbid_states);
    const uint32_t owner = backend::turbid_field_owner_at(field, turbid_domains, position, selector);
    const auto held = turbid_field_buffers.find(token.field_id);
    // The end test comes first, so held is dereferenced only when an entry exists. All three
    // buffers are required because the kernel binds each of them.
    if (held == turbid_field_buffers.end() || !held->second.cells || !held->second.bounds || !held->second.bins)
        no_field_buffers();
    const TurbidFieldBuffers& b = held->second;
    const backend::TurbidFieldLookupResult result = backend::lookup_turbid_field_vulkan(
        context, shader_path_beside(trace_shader, "turbid_field_lookup.spv"), *b.cells, *b.bounds, *b.bins,
        b.owner_count, b.cell_count, owner, position, normal, kind);
    // Counted after the kernel call returns, so a lookup that throws, including one with no
    // populated ancestor, leaves the counter unchanged.
    turbid_field_counters.device_lookup_count += 1;
    return result;
}

backend::TurbidFieldSpectraDiagnostic VulkanSceneManager::diagnostic_turbid_field_spectra(
    const backend::TurbidFieldToken& token) const {
    // The returned field is not needed here; the call is made for its check of the token against
    // the host tables.
    turbid_fields.resolve(token, turbid_domains, turbid_states);
    const auto held = turbid_field_buffers.find(token.field_id);
    // A band count of zero is treated like absent buffers, so the caller gets an error and not two
    // empty vectors.
    if (held == turbid_field_buffers.end() || !held->second.front_source || !held->second.back_source ||
        held->second.spectral_band_count == 0)
        throw std::runtime_error(
            "Resident Vulkan TurbidField has no spectral source buffers. No fallback was performed.");
    const TurbidFieldBuffers& b = held->second;
    // One float per band, cell and bin: 3 bands over 10 cells give 30 times kTurbidBinsPerCell
    // floats in each of front and back. The product goes through the checked helper because it
    // sizes both the vectors and the downloads.
    const uint64_t count = backend::checked_element_count({b.spectral_band_count, b.cell_count, backend::kTurbidBinsPerCell},
                                                          "Vulkan Turbid spectral diagnostic");
    backend::TurbidFieldSpectraDiagnostic out;
    out.front.resize(count);
    out.back.resize(count);
    b.front_source->download(out.front.data(), count * sizeof(float));
    b.back_source->download(out.back.data(), count * sizeof(float));
    return out;
}

// Adds weight times source_value over the bins of each owner's root cell, leaving the other cells
// unread. It makes one small download per owner, and a field without owners gives 0.
double VulkanSceneManager::turbid_field_integrated_source(const backend::TurbidFieldToken& token) const {
    const backend::OwnedTurbidField& field = turbid_fields.resolve(token, turbid_domains, turbid_states);
    const auto held = turbid_field_buffers.find(token.field_id);
    if (held == turbid_field_buffers.end() || !held->second.bins) no_field_buffers();
    double total = 0.0;
    for (size_t k = 0; k < field.owners.size(); ++k) {
        backend::DeviceTurbidFieldBin bins[backend::kTurbidBinsPerCell];
        // sizeof bins covers all bins of one cell, so a root in slot 5 starts after five whole
        // cells. The slot is widened to 64 bits before the multiply, and at() throws if there are
        // fewer root slots than owners.
        held->second.bins->download(bins, sizeof bins, uint64_t{held->second.owner_root_cells.at(k)} * sizeof bins);
        // Both factors are widened first, so each product is exact in double: weight 0.5 and
        // source 4 add 2.
        for (const backend::DeviceTurbidFieldBin& bin : bins)
            total += static_cast<double>(bin.weight) * static_cast<double>(bin.source_value);
    }
    return total;
}

// Walks the resident buffers, not the host fields, so a host field that has no buffer entry is not
// listed.
backend::TurbidFieldResidencyDiagnostics VulkanSceneManager::turbid_field_residency_diagnostics() const {
    backend::TurbidFieldResidencyDiagnostics out;
    out.fields.reserve(turbid_field_buffers.size());
    for (const auto& [id, entry] : turbid_field_buffers) {
        const auto stored = turbid_fields.fields.find(id);
        // Buffers whose id has no host record are reported as a stale token; the list is not
        // returned with that entry left out.
        if (stored == turbid_fields.fields.end()) backend::throw_stale_turbid_field_token();
        const backend::OwnedTurbidField& field =
            turbid_fields.resolve(stored->second.token, turbid_domains, turbid_states);
        out.fields.push_back({id, field.token.domain_id, field.token.field_revision, entry.buffer_generation_id});
    }
    // Sorting by id makes the result independent of the map's iteration order.
    std::sort(out.fields.begin(), out.fields.end(),
              [](const auto& a, const auto& b) { return a.field_id < b.field_id; });
    out.counters = turbid_field_counters;
    return out;
}

}  // namespace qaro::vulkan
