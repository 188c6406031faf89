/*
 * Runs the Turbid processes on the CPU and builds the Python results. A stage runs the Embree
 * process, puts its state block in a copy of the scene's state table and aggregates groups from
 * that copy. The result dictionary is built from the staged token and groups, and only then does a
 * commit hand the copy to the scene. An error before the commit therefore leaves the scene's own
 * table without the new state.
 */
#include "module/turbid_process_bindings.hpp"

#include <cmath>
#include <stdexcept>

#include <pybind11/numpy.h>

#include "embree/embree_scene_manager.hpp"
#include "embree/turbid_commits.hpp"
#include "embree/turbid_processes.hpp"
#include "module/turbid_process_bodies.hpp"
#include "module/turbid_state_codec.hpp"
#include "module/turbid_statistics_dicts.hpp"
#include "turbid/turbid_state_aggregation.hpp"

namespace qaro::module {

namespace {

// Indexes without a range check: passive_source_contract_dict has to reject modes outside 0 to 2
// before calling this.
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

// The fields each stage asks the aggregation for, in this order. The array length is deduced by
// stage_from_source, so a field can be added without touching a count.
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

// Copies the n floats into memory numpy owns, so the array outlives the request it was read from.
// `values` must hold at least n elements.
py::array_t<float> float_array(const float* values, size_t n) {
    py::array_t<float> out(static_cast<py::ssize_t>(n));
    std::copy(values, values + n, out.mutable_data());
    return out;
}

// The CPU stages: the process on the host, its state block staged in a copy of
// the scene's state table, the result's groups aggregated from the copy.
template <typename Group>
HostStagedTurbidState<Group> stage_host_block(embree::EmbreeSceneManager& scene,
                                              const backend::TurbidDomainStorage::Resident& resident,
                                              backend::TurbidStateSoA block) {
    // The braces copy the scene's table and leave token and groups empty: the next line sets the
    // token, the caller fills the groups. If the upsert throws, only the copy is lost.
    HostStagedTurbidState<Group> staged{scene.turbid_states, {}, {}};
    staged.token = staged.storage.upsert_host_state(resident, std::move(block));
    return staged;
}

// The static-physiology and energy-balance stages differ in their process and
// aggregated fields only.
template <typename Request, typename Run, size_t FieldCount>
HostStagedTurbidState<backend::TurbidStateAggregate> stage_from_source(
    embree::EmbreeSceneManager& scene, const backend::TurbidDomainStorage::Resident& resident, const Request& request,
    const turbid::TurbidStateToken& source_token, Run&& run, const TurbidStateField (&fields)[FieldCount]) {
    // A token of another domain's state would otherwise feed that state's values
    // to this domain's samples.
    if (source_token.domain_id != resident.domain_id) turbid::throw_stale_turbid_state_token();
    // The source state already belongs to the scene, so it is resolved in the scene's table, not
    // in a staged one.
    const backend::OwnedTurbidState source = scene.turbid_states.resolve(source_token, scene.turbid_domains);
    // run(...) is evaluated as an argument, so the process has finished before stage_host_block
    // copies the state table.
    auto staged = stage_host_block<backend::TurbidStateAggregate>(scene, resident, run(scene, resident, request, source));
    const std::vector<TurbidStateField> names(fields, fields + FieldCount);
    // The new token was issued by the staged copy, so it is resolved there; the scene's table does
    // not have it before the commit.
    staged.groups = backend::aggregate_turbid_state_host(staged.storage, staged.token, scene.turbid_domains, names);
    return staged;
}

}  // namespace

// Radiation needs no source state, so it stages its block directly and does not go through
// stage_from_source. Its groups come from the radiation aggregation rather than from a list of
// state fields.
HostStagedTurbidState<backend::TurbidRadiationGroupResult> stage_turbid_process_on(
    CpuProcessTarget target, const backend::TurbidDomainStorage::Resident& resident,
    const backend::OwnedTurbidRadiationRequest& request) {
    embree::EmbreeSceneManager& scene = target.scene;
    auto staged = stage_host_block<backend::TurbidRadiationGroupResult>(
        scene, resident, embree::execute_turbid_radiation_field(scene, resident, request));
    const backend::OwnedTurbidState& state = staged.storage.resolve(staged.token, scene.turbid_domains);
    // Checks the state just staged: the aggregation works per wavelength and needs a
    // radiation-stage state with a spectrum. Throwing here, before any commit, drops the staged
    // copy; Python sees a ValueError.
    if (state.token.stage != static_cast<uint8_t>(turbid::TurbidWorkflowStage::radiation) ||
        state.spectrum.wavelengths.empty())
        throw std::invalid_argument("Turbid radiation aggregation requires a radiation-stage token");
    staged.groups =
        backend::aggregate_turbid_radiation_groups(state, scene.turbid_domains.resident(state.domain_id));
    return staged;
}

// The source is the state named by the request's radiation_token; the energy balance below uses
// source_token instead.
HostStagedTurbidState<backend::TurbidStateAggregate> stage_turbid_process_on(
    CpuProcessTarget target, const backend::TurbidDomainStorage::Resident& resident,
    const backend::OwnedTurbidStaticPhysiologyRequest& request) {
    return stage_from_source(target.scene, resident, request, request.radiation_token,
                             embree::execute_turbid_static_physiology, kStaticPhysiologyFields);
}

HostStagedTurbidState<backend::TurbidStateAggregate> stage_turbid_process_on(
    CpuProcessTarget target, const backend::TurbidDomainStorage::Resident& resident,
    const backend::OwnedTurbidEnergyBalanceRequest& request) {
    return stage_from_source(target.scene, resident, request, request.source_token,
                             embree::execute_turbid_energy_balance, kEnergyBalanceFields);
}

// Passes on the whole staged table, not just the new state. That table was copied at staging, so
// no other state change may come between the two steps; execute_turbid_radiation_body keeps its
// write access object alive across both.
void commit_turbid_process_on(CpuProcessTarget target,
                              HostStagedTurbidState<backend::TurbidRadiationGroupResult>&& staged) {
    embree::commit_embree_turbid_states(target.scene, std::move(staged.storage));
}

void commit_turbid_process_on(CpuProcessTarget target, HostStagedTurbidState<backend::TurbidStateAggregate>&& staged) {
    embree::commit_embree_turbid_states(target.scene, std::move(staged.storage));
}

// Called between staging and commit, so a Python error while building the dictionary leaves the
// staged state uncommitted. The workflow, backend and executor appear twice, inside state_token
// and at the top level.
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

// Shared by the static-physiology and energy-balance bodies, which differ here only in the
// workflow and executor texts. Like the radiation result, it is built before the commit.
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
    // The cast folds both bounds into one comparison: -1 becomes 4294967295, which is above 2. The
    // index into the names below relies on this check.
    if (static_cast<uint32_t>(mode) > 2) throw std::invalid_argument("reserved passive source mode");
    // All three values are checked, not just the one the mode selects, so a negative sif is
    // refused in thermal mode too.
    for (float v : {reflected_solar, thermal, sif}) {
        // The negated comparison also catches NaN, for which every ordered comparison is false;
        // infinity fails it as well. Negative zero passes.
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
    // In mode 1 a thermal value of 3.1415927 is reported as "thermal" with a radiance of about 1;
    // the other two modes report their input unchanged.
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

// Makes one dictionary per group, in the order given. The absorbed values become lists of Python
// floats and so keep double precision, unlike the wavelengths of the result, which are a float32
// array.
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

// The suffix keeps the backends apart: the first call registers names such as
// _execute_turbid_radiation_field_embree. Under one shared name pybind11 would chain the functions
// as overloads. The tags are a template argument passed by reference, so they must be an object
// with static storage, as kEmbreeProcessTags is.
void bind_turbid_process_functions(py::module_& m) {
    bind_turbid_process_functions_of<embree::EmbreeSceneManager, kEmbreeProcessTags>(m, "_embree");
    bind_optix_turbid_process_functions(m);
    bind_vulkan_turbid_process_functions(m);
}

}  // namespace qaro::module
