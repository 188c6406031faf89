// Read-only operations on the OptiX scene's resident Turbid data: the field
// lookup (owner resolution on the host, one CUDA thread on the device), the
// per-owner reduction of a resident state, the download of chosen samples, the
// field residency report, a field's integrated source and spectra, and the
// weighted-reduction test. Each proves its handle current first; counters move
// only on success.
#include <stdexcept>

#include "core/checks.hpp"
#include "optix/device_checks.hpp"
#include "optix/scene_manager.hpp"
#include "optix/turbid_commit_steps.hpp"
#include "optix/turbid_launchers.hpp"
#include "turbid/turbid_state_planes.hpp"

namespace qaro {

using namespace optix;

namespace {

[[noreturn]] void no_field_buffers() {
    throw std::runtime_error("Resident OptiX TurbidField has no device buffers. No fallback was performed.");
}

}  // namespace

// The host validates the token and settles which owner the position belongs to; the device then
// searches only with that owner number, using the field's resident cells, bounds and bins.
backend::TurbidFieldLookupResult SceneManager::lookup_turbid_field(const backend::TurbidFieldToken& token,
                                                                   const float* position, const float* normal,
                                                                   backend::TurbidFieldSourceKind kind,
                                                                   const backend::TurbidFieldOwnerSelector* selector) {
    const backend::OwnedTurbidField& field = checked_turbid_field(turbid_fields, token, turbid_states, turbid_domains);
    const uint32_t owner = backend::turbid_field_owner_at(field, turbid_domains, position, selector);
    const auto b = turbid_field_buffers.find(token.field_id);
    if (b == turbid_field_buffers.end()) no_field_buffers();
    const backend::TurbidFieldLookupResult r = backend::lookup_turbid_field_optix(
        turbid_device(), b->second.cells, b->second.bounds, b->second.bins, b->second.owner_count,
        b->second.cell_count, owner, position, normal, kind);
    // Reached only when the launch returned, so a rejected token or a failed lookup is not
    // counted.
    turbid_field_counters.device_lookup_count += 1;
    return r;
}

// The device reduces the requested state fields per owner, using the domain's owner offsets to
// tell which samples belong together. The host then adds the owners' identities to the rows.
std::vector<backend::TurbidStateAggregate> SceneManager::aggregate_turbid_state(
    const turbid::TurbidStateToken& token, const std::vector<backend::TurbidStateField>& fields) {
    const backend::OwnedTurbidState& state = checked_turbid_state(turbid_states, token, turbid_domains);
    const auto held = turbid_state_buffers.find(token.state_id);
    if (held == turbid_state_buffers.end())
        throw std::runtime_error("Resident OptiX TurbidState has no device buffers. No fallback was performed.");
    // The domain is taken from the resolved state, since the offsets must describe the same sample
    // order the state was stored in.
    const auto domain = turbid_domain_buffers.find(state.domain_id);
    if (domain == turbid_domain_buffers.end())
        throw std::runtime_error("Resident OptiX TurbidDomain has no device buffers. No fallback was performed.");
    const backend::TurbidSamplingDebugResult& pool = turbid_domains.resident(state.domain_id).sample_pool;
    std::vector<backend::TurbidStateAggregate> out = backend::aggregate_turbid_state_optix(
        turbid_device(), held->second.state, held->second.convergence, domain->second.owner_offsets,
        static_cast<uint32_t>(pool.samples.size()), static_cast<uint32_t>(pool.owners.size()), fields);
    // Row o belongs to owner o of the sample pool. Stopping at the shorter of the two lists keeps
    // both accesses in range.
    for (size_t o = 0; o < out.size() && o < pool.owners.size(); ++o) {
        out[o].instance_id = pool.owners[o].instance_id;
        out[o].component_id = pool.owners[o].component_id;
    }
    turbid_state_counters.device_reduction_count += 1;
    return out;
}

// Reads single values back instead of the whole state. Each value is its own 4-byte copy, so the
// cost grows with the number of positions and fields requested.
backend::TurbidStateSampleDiagnostics SceneManager::diagnostic_turbid_state_samples(
    const turbid::TurbidStateToken& token, const std::vector<unsigned long>& positions,
    const std::vector<backend::TurbidStateField>& fields) const {
    const backend::OwnedTurbidState& state = turbid_states.resolve(token, turbid_domains);
    const auto held = turbid_state_buffers.find(token.state_id);
    // A zero handle is treated like a missing entry, because the copies below add offsets to it.
    if (held == turbid_state_buffers.end() || held->second.state == 0)
        throw std::runtime_error("Resident OptiX TurbidState has no device buffer. No fallback was performed.");
    // Positions are indexes into the state's samples, so with n of 100 the last accepted one is
    // 99. All are checked before the first download.
    const uint64_t n = state.sample_ids.size();
    for (uint64_t s : positions)
        if (s >= n) throw std::invalid_argument("requested Turbid diagnostic sample ID is not resident");
    // The index counts floats from the start of the state buffer: index 7 reads the 4 bytes at
    // offset 28.
    const auto value_at = [&](uint64_t index) {
        float v = 0.0f;
        check_cuda_status(api(), api().copy_to_host(&v, held->second.state + 4 * index, 4),
                          "requested Turbid state diagnostic download");
        return v;
    };
    return backend::turbid_state_plane_samples(n, positions, fields, value_at);
}

// Walks the device table and requires a current host field behind each entry. One entry that fails
// its check makes the whole report throw, so no partial list is returned.
backend::TurbidFieldResidencyDiagnostics SceneManager::turbid_field_residency_diagnostics() const {
    backend::TurbidFieldResidencyDiagnostics out;
    for (const auto& [id, b] : turbid_field_buffers) {
        const auto stored = turbid_fields.fields.find(id);
        if (stored == turbid_fields.fields.end()) backend::throw_stale_turbid_field_token();
        // The field's own stored token is checked again, because its state or domain may have
        // changed since the field was committed.
        const backend::OwnedTurbidField& field =
            checked_turbid_field(turbid_fields, stored->second.token, turbid_states, turbid_domains);
        out.fields.push_back({id, field.token.domain_id, field.token.field_revision, b.buffer_generation_id});
    }
    out.counters = turbid_field_counters;
    return out;  // the table is ordered by id
}

// Sums weight times source value over the bins of one cell per owner, the one at the owner's cell
// offset. Other cells do not enter the sum, and a field without owners gives 0.
double SceneManager::turbid_field_integrated_source(const backend::TurbidFieldToken& token) const {
    const backend::OwnedTurbidField& field = turbid_fields.resolve(token, turbid_domains, turbid_states);
    const auto b = turbid_field_buffers.find(token.field_id);
    if (b == turbid_field_buffers.end()) no_field_buffers();
    double sum = 0.0;
    for (size_t o = 0; o < field.owners.size(); ++o) {
        const uint64_t root = field.owner_cell_offsets.at(o);
        backend::DeviceTurbidFieldBin bins[backend::kTurbidBinsPerCell];
        // sizeof(bins) covers the whole array, which is one cell's block of bins, so a root of 3
        // skips three complete blocks.
        check_cuda_status(api(),
                          api().copy_to_host(bins, b->second.bins + root * sizeof(bins), sizeof(bins)),
                          "Turbid field integrated-source diagnostic download");
        // Products are formed and added in double to limit rounding. Two bins with weights 0.5 and
        // 0.25 and source values 4 and 8 contribute 2 + 2 = 4.
        for (const backend::DeviceTurbidFieldBin& bin : bins)
            sum += static_cast<double>(bin.weight) * static_cast<double>(bin.source_value);
    }
    return sum;
}

backend::TurbidFieldSpectraDiagnostic SceneManager::diagnostic_turbid_field_spectra(
    const backend::TurbidFieldToken& token) const {
    // Called only for its check of the token; everything read below comes from the device entry.
    turbid_fields.resolve(token, turbid_domains, turbid_states);
    const auto b = turbid_field_buffers.find(token.field_id);
    // Source buffers are made only for fields with an observation kind, so a field committed
    // without one ends here.
    if (b == turbid_field_buffers.end() || b->second.front_source == 0 || b->second.back_source == 0 ||
        b->second.band_count == 0)
        throw std::runtime_error(
            "Resident OptiX TurbidField has no spectral source buffers. No fallback was performed.");
    // The same product that sized the buffers at commit, one float per band, cell and bin. With 2
    // bands and 5 cells, each side holds 10 times kTurbidBinsPerCell floats.
    const size_t count = backend::checked_element_count({b->second.band_count, b->second.cell_count, backend::kTurbidBinsPerCell},
                                               "OptiX Turbid spectral diagnostic");
    backend::TurbidFieldSpectraDiagnostic out;
    out.front.resize(count);
    out.back.resize(count);
    check_cuda_status(api(), api().copy_to_host(out.front.data(), b->second.front_source, 4 * count),
                      "OptiX Turbid front-source diagnostic download");
    check_cuda_status(api(), api().copy_to_host(out.back.data(), b->second.back_source, 4 * count),
                      "OptiX Turbid back-source diagnostic download");
    return out;
}

// Works on the caller's arrays alone: no token is needed, and no resident field or counter is
// touched.
backend::TurbidWeightedReductionResult SceneManager::test_turbid_weighted_reduction(
    const std::vector<float>& values, const std::vector<float>& weights) const {
    return backend::test_weighted_turbid_state_optix(turbid_device(), values, weights);
}

}  // namespace qaro
