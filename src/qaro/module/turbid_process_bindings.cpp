#include "module/turbid_process_bindings.hpp"

#include <cmath>
#include <stdexcept>

#include <pybind11/numpy.h>

#include "embree/embree_scene_manager.hpp"
#include "embree/turbid_commits.hpp"
#include "embree/turbid_processes.hpp"
#include "module/scene_access_lock.hpp"
#include "module/turbid_process_parsing.hpp"
#include "module/turbid_state_codec.hpp"
#include "module/turbid_statistics_dicts.hpp"
#include "turbid/turbid_state_aggregation.hpp"

namespace qaro::module {

namespace {

const char* passive_source_name(int32_t mode) {
    static const char* const names[] = {"reflected_solar", "thermal", "sif"};
    return names[mode];
}

py::list double_list(const std::vector<double>& values) {
    py::list out;
    for (double v : values) out.append(v);
    return out;
}

using backend::TurbidStateField;

constexpr TurbidStateField kStaticPhysiologyFields[] = {TurbidStateField::an, TurbidStateField::gs,
                                                        TurbidStateField::ci, TurbidStateField::phi_f};
constexpr TurbidStateField kEnergyBalanceFields[] = {TurbidStateField::temperature, TurbidStateField::absorbed_lw_top,
                                                     TurbidStateField::sensible_heat, TurbidStateField::latent_heat,
                                                     TurbidStateField::emitted_longwave};

void add_execution_keys(py::dict& d, const char* backend, const char* workflow, const char* executor) {
    d["backend"] = backend;
    d["workflow"] = workflow;
    d["executor"] = executor;
    d["native"] = true;
}

// Steps of every CPU process after its state block exists: stage the block in a
// copy of the state table, package the result, pass the checkpoint, commit.
template <typename Package>
py::dict stage_and_commit(embree::EmbreeSceneManager& scene, const backend::TurbidDomainStorage::Resident& resident,
                          backend::TurbidStateSoA block, Package&& package) {
    backend::TurbidStateStorage staged = scene.turbid_states;
    const turbid::TurbidStateToken token = staged.upsert_host_state(resident, std::move(block));
    py::dict result = package(staged, token);
    scene.fail_turbid_commit_if("state_packaging");
    embree::commit_embree_turbid_states(scene, std::move(staged));
    scene.turbid_state_counters.aggregate_download_count += 1;
    return result;
}

py::array_t<float> float_array(const float* values, size_t n) {
    py::array_t<float> out(static_cast<py::ssize_t>(n));
    std::copy(values, values + n, out.mutable_data());
    return out;
}

}  // namespace

py::dict execute_turbid_radiation_field_embree(embree::EmbreeSceneManager& scene, uint64_t domain_id,
                                               const py::dict& dict) {
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::write);
    const backend::TurbidDomainStorage::Resident& resident = scene.turbid_domains.resident(domain_id);
    const backend::OwnedTurbidRadiationRequest request = parse_turbid_radiation_request(dict, resident);
    backend::TurbidStateSoA block = embree::execute_turbid_radiation_field(scene, resident, request);
    return stage_and_commit(scene, resident, std::move(block), [&](const backend::TurbidStateStorage& staged,
                                                                   const turbid::TurbidStateToken& token) {
        const backend::OwnedTurbidState& state = staged.resolve(token, scene.turbid_domains);
        if (state.token.stage != static_cast<uint8_t>(turbid::TurbidWorkflowStage::radiation) ||
            state.spectrum.wavelengths.empty())
            throw std::invalid_argument("Turbid radiation aggregation requires a radiation-stage token");
        const backend::TurbidDomainStorage::Resident& domain = scene.turbid_domains.resident(state.domain_id);
        return turbid_radiation_result_dict(token, request,
                                            backend::aggregate_turbid_radiation_groups(state, domain), "embree",
                                            "embree.cpp.turbid_radiation");
    });
}

// The static-physiology and energy-balance executors differ in their request,
// process and aggregated fields only.
template <typename Request, typename Parse, typename Run, size_t FieldCount>
py::dict execute_from_source(embree::EmbreeSceneManager& scene, uint64_t domain_id, const py::dict& dict,
                             Parse&& parse, const turbid::TurbidStateToken Request::*source_token, Run&& run,
                             const TurbidStateField (&fields)[FieldCount], const char* workflow,
                             const char* executor) {
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::write);
    const backend::TurbidDomainStorage::Resident& resident = scene.turbid_domains.resident(domain_id);
    const Request request = parse(dict, resident);
    // A token of another domain's state would otherwise feed that state's values
    // to this domain's samples.
    if ((request.*source_token).domain_id != domain_id) turbid::throw_stale_turbid_state_token();
    const backend::OwnedTurbidState source =
        scene.turbid_states.resolve(request.*source_token, scene.turbid_domains);
    backend::TurbidStateSoA block = run(scene, resident, request, source);
    return stage_and_commit(scene, resident, std::move(block), [&](const backend::TurbidStateStorage& staged,
                                                                   const turbid::TurbidStateToken& token) {
        const std::vector<TurbidStateField> names(fields, fields + FieldCount);
        return turbid_statistics_result_dict(
            token, backend::aggregate_turbid_state_host(staged, token, scene.turbid_domains, names), workflow,
            "embree", executor);
    });
}

py::dict execute_turbid_static_physiology_embree(embree::EmbreeSceneManager& scene, uint64_t domain_id,
                                                 const py::dict& dict) {
    return execute_from_source<backend::OwnedTurbidStaticPhysiologyRequest>(
        scene, domain_id, dict, parse_turbid_static_physiology_request,
        &backend::OwnedTurbidStaticPhysiologyRequest::radiation_token, embree::execute_turbid_static_physiology,
        kStaticPhysiologyFields, "turbid_static_physiology", "embree.cpp.turbid_static_physiology");
}

py::dict execute_turbid_energy_balance_embree(embree::EmbreeSceneManager& scene, uint64_t domain_id,
                                              const py::dict& dict) {
    return execute_from_source<backend::OwnedTurbidEnergyBalanceRequest>(
        scene, domain_id, dict, parse_turbid_energy_balance_request,
        &backend::OwnedTurbidEnergyBalanceRequest::source_token, embree::execute_turbid_energy_balance,
        kEnergyBalanceFields, "turbid_energy_balance", "embree.cpp.turbid_energy_balance");
}

py::dict turbid_radiation_result_dict(const turbid::TurbidStateToken& token,
                                      const backend::OwnedTurbidRadiationRequest& request,
                                      const std::vector<backend::TurbidRadiationGroupResult>& groups,
                                      const char* backend, const char* executor) {
    py::dict d;
    d["state_token"] = turbid_process_state_dict(token, "turbid_radiation_field", backend, executor);
    d["wavelengths"] = float_array(request.wavelengths, request.band_count);
    d["units"] = "W m-2 leaf area";
    d["diagnostics"] = "components";
    d["groups"] = turbid_radiation_group_list(groups);
    add_execution_keys(d, backend, "turbid_radiation_field", executor);
    return d;
}

py::dict turbid_statistics_result_dict(const turbid::TurbidStateToken& token,
                                       const std::vector<backend::TurbidStateAggregate>& groups, const char* workflow,
                                       const char* backend, const char* executor) {
    py::dict d;
    d["state_token"] = turbid_process_state_dict(token, workflow, backend, executor);
    d["groups"] = turbid_component_statistics_list(groups, /*with_p_sun=*/false);
    d["diagnostics"] = "components";
    add_execution_keys(d, backend, workflow, executor);
    return d;
}

py::dict passive_source_contract_dict(int32_t mode, const char* backend, const char* executor, float reflected_solar,
                                      float thermal, float sif) {
    if (static_cast<uint32_t>(mode) > 2) throw std::invalid_argument("reserved passive source mode");
    for (float v : {reflected_solar, thermal, sif}) {
        if (!(std::fabs(v) <= 3.4028235e38f) || v < 0.0f)
            throw py::value_error("passive source values must be finite and non-negative");
    }
    // Thermal emission is a Lambertian exitance: radiance = exitance / pi.
    const float radiance = mode == 0 ? reflected_solar : mode == 1 ? thermal * 0.31830987f : sif;
    py::dict d;
    d["backend"] = backend;
    d["workflow"] = "passive_source_evaluation";
    d["executor"] = executor;
    d["native"] = true;
    d["source_mode"] = passive_source_name(mode);
    d["radiance"] = py::float_(radiance);
    return d;
}

py::dict turbid_process_state_dict(const turbid::TurbidStateToken& token, const char* workflow, const char* backend,
                                   const char* executor) {
    py::dict d = turbid_state_token_to_dict(token, backend, executor);
    d["workflow"] = workflow;  // replaces the value in place; the key order stays
    return d;
}

py::list turbid_radiation_group_list(const std::vector<backend::TurbidRadiationGroupResult>& groups) {
    py::list out;
    for (const backend::TurbidRadiationGroupResult& g : groups) {
        py::dict d;
        d["instance_id"] = py::int_(g.instance_id);
        d["component_id"] = py::int_(g.component_id);
        d["leaf_area"] = g.leaf_area;
        d["support"] = py::int_(g.support);
        d["p_sun"] = g.p_sun;
        d["absorbed_sw_direct"] = double_list(g.absorbed_sw_direct);
        d["absorbed_sw_diffuse"] = double_list(g.absorbed_sw_diffuse);
        out.append(d);
    }
    return out;
}

void bind_turbid_process_functions(py::module_& m) {
    m.def("_test_passive_source_contract_embree", [](embree::EmbreeSceneManager&, int32_t mode, float reflected,
                                                     float thermal, float sif) {
        return passive_source_contract_dict(mode, "embree", "embree.cpp.passive_source_contract", reflected, thermal,
                                            sif);
    });
    m.def("_execute_turbid_radiation_field_embree", &execute_turbid_radiation_field_embree);
    m.def("_execute_turbid_static_physiology_embree", &execute_turbid_static_physiology_embree);
    m.def("_execute_turbid_energy_balance_embree", &execute_turbid_energy_balance_embree);
    bind_vulkan_turbid_process_functions(m);
}

}  // namespace qaro::module
