/*
 * Turns Python batch descriptions into changes on a private copy of the domain table, and offers
 * the smaller sampling and residency helpers that the per-backend templates call. In a batch, each
 * description is parsed and built in turn on the same copy, so later builds see the earlier ones.
 * Relations, pruning and the coverage check then settle the copy as a whole. Nothing here commits:
 * a throw at any step leaves the scene's own table as it was, because the caller hands over the
 * copy only after success.
 */
#include "module/turbid_domain_bodies.hpp"

#include <string>

#include "turbid/turbid_relations_install.hpp"
#include "turbid/turbid_sampling_config.hpp"

namespace qaro::module {

namespace {

// A real dict is passed through as the same object; another mapping or a sequence of pairs is
// copied into a new dict, and a value such as None raises a Python TypeError.
py::dict as_dict(const py::handle& value) { return py::dict(py::reinterpret_borrow<py::object>(value)); }

// Parsing validates the relations first, so a malformed dictionary throws before the copy is
// changed.
void install_relations(backend::TurbidDomainStorage& copy, const py::handle& relations) {
    backend::install_turbid_scene_relations(copy, turbid_scene_relations_from_dict(as_dict(relations)));
}

}  // namespace

py::dict turbid_residency_to_dict(const backend::TurbidResidencyDiagnostics& record) {
    py::list domains;
    for (const backend::TurbidResidentBufferDiagnostics& entry : record.domains) {
        py::dict d;
        d["domain_id"] = entry.id;
        d["resident_revision"] = entry.resident_revision;
        d["buffer_generation_id"] = entry.buffer_generation_id;
        domains.append(d);
    }
    py::dict counters;
    counters["allocation_count"] = record.counters.allocation_count;
    counters["upload_count"] = record.counters.upload_count;
    counters["free_count"] = record.counters.free_count;
    counters["generation_count"] = record.counters.generation_count;
    counters["commit_count"] = record.counters.commit_count;
    py::dict out;
    out["domains"] = domains;
    out["counters"] = counters;
    return out;
}

std::vector<backend::TurbidDomainLifecycle> build_turbid_domain_batch(backend::TurbidDomainStorage& copy,
                                                                      const py::sequence& descriptions,
                                                                      const py::object& scene_relations,
                                                                      const backend::TurbidPoolSampler& sampler,
                                                                      std::vector<uint64_t>& batch_ids) {
    const size_t count = py::len(descriptions);
    std::vector<backend::TurbidDomainLifecycle> lifecycles;
    lifecycles.reserve(count);
    batch_ids.reserve(count);
    // Tracks whether this call supplied relations, from the argument or from one description; a
    // second source is an error even if its content is identical.
    bool relations_supplied = false;
    if (!scene_relations.is_none()) {
        install_relations(copy, scene_relations);
        relations_supplied = true;
    }
    for (size_t i = 0; i < count; ++i) {
        const py::object item = descriptions[i];
        if (!py::isinstance<py::dict>(item))
            throw py::type_error("Turbid batch description " + std::to_string(i) + " must be a dict");
        const py::dict description = item.cast<py::dict>();
        // Presence of the key counts, not its value: an explicit None reaches as_dict and fails
        // instead of meaning "no relations".
        if (description.contains("scene_relations")) {
            if (relations_supplied) throw py::value_error("Turbid scene relations must be supplied once per batch");
            install_relations(copy, description["scene_relations"]);
            relations_supplied = true;
        }
        const py::dict config = as_dict(description["config"]);
        const py::dict request = as_dict(description["request"]);
        const ParsedTurbidSceneDescription parsed = turbid_domain_request_from_dict(request, config);
        const backend::TurbidDomainLifecycle lifecycle = backend::build_turbid_domain(copy, parsed.request, sampler);
        batch_ids.push_back(lifecycle.domain_id);
        lifecycles.push_back(lifecycle);
    }
    // Pruning comes before the relation steps so that synthesis and coverage see only the domains
    // that will be committed.
    copy.retain_domains(batch_ids);
    // Synthesis needs both conditions: relations already in the table are kept and checked against
    // the new batch, and supplied relations with no owners are not replaced.
    if (!relations_supplied && copy.relations.owners.empty()) backend::synthesize_turbid_relations(copy);
    backend::check_turbid_relation_coverage(copy);
    return lifecycles;
}

py::dict debug_turbid_samples_body(const py::dict& request, const std::string& quality, uint64_t seed,
                                   uint32_t sample_budget, uint64_t max_candidates,
                                   const backend::TurbidPoolSampler& sampler) {
    const ParsedTurbidSceneDescription parsed =
        parse_turbid_scene_description(request, quality, seed, sample_budget, max_candidates);
    const backend::TurbidSamplingDebugResult result = sampler(parsed.request);
    return wrap_sampling_debug_payload(turbid_samples_to_dict(result), result.identity);
}

// Builds and extensions read their configuration through the same function, so a dictionary
// refused here would be refused there too.
uint32_t preflight_turbid_sampling(const py::dict& config) {
    turbid_sampling_config_from_dict(config);
    return backend::kTurbidMaxSampleBudget;
}

}  // namespace qaro::module
