#pragma once
// The bodies of the Turbid process functions and the joint solve, written once
// over the backend: a process parses its request against the resident domain,
// stages its new state (the scene unchanged), builds its result, passes
// "state_packaging" and commits; the joint solve stages, reports and finishes
// (a converged solve is committed). What differs per backend are the stages,
// the commits, the joint finish and its residency record (below); the texts
// come from the backend's tags.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

#include "module/joint_thermo_physiology_bindings.hpp"
#include "module/turbid_domain_bodies.hpp"
#include "module/turbid_process_bindings.hpp"
#include "module/turbid_process_parsing.hpp"

namespace qaro {
class SceneManager;
class Simulator;
}  // namespace qaro

namespace qaro::module {

namespace py = pybind11;

// The texts one backend's process functions report.
struct TurbidProcessTags {
    const char* backend;
    const char* passive_source_executor;
    const char* radiation_executor;
    const char* static_physiology_executor;
    const char* energy_balance_executor;
    const char* joint_executor;
};

// What a process runs on: the scene.
template <typename Manager>
struct TurbidProcessTarget {
    Manager& scene;

    // The Python entry of `body`: the scene, then `Args`.
    template <typename... Args, typename Body>
    static auto entry(Body body) {
        return [body](Manager& scene, Args... args) { return body(TurbidProcessTarget{scene}, args...); };
    }
};

// On OptiX also the simulator that traces, which the entries take before the
// scene (the OptiX operations are in optix_turbid_process_bindings.cpp).
template <>
struct TurbidProcessTarget<SceneManager> {
    Simulator& simulator;
    SceneManager& scene;

    template <typename... Args, typename Body>
    static auto entry(Body body) {
        return [body](Simulator& simulator, SceneManager& scene, Args... args) {
            return body(TurbidProcessTarget{simulator, scene}, args...);
        };
    }
};

// A CPU process's new state, staged in a copy of the scene's state table.
template <typename Group>
struct HostStagedTurbidState {
    backend::TurbidStateStorage storage;
    turbid::TurbidStateToken token;
    std::vector<Group> groups;  // one per domain owner
};

// A CPU joint solve, staged.
struct HostStagedJoint {
    backend::JointThermoPhysiologyState state;
};

// The backend operations of the bodies below. A GPU scene manager stages and
// commits itself; the CPU's (turbid_process_bindings.cpp and
// joint_thermo_physiology_bindings.cpp) and the OptiX ones are overloads,
// chosen over these templates.
using CpuProcessTarget = TurbidProcessTarget<embree::EmbreeSceneManager>;
HostStagedTurbidState<backend::TurbidRadiationGroupResult> stage_turbid_process_on(
    CpuProcessTarget target, const backend::TurbidDomainStorage::Resident& resident,
    const backend::OwnedTurbidRadiationRequest& request);
HostStagedTurbidState<backend::TurbidStateAggregate> stage_turbid_process_on(
    CpuProcessTarget target, const backend::TurbidDomainStorage::Resident& resident,
    const backend::OwnedTurbidStaticPhysiologyRequest& request);
HostStagedTurbidState<backend::TurbidStateAggregate> stage_turbid_process_on(
    CpuProcessTarget target, const backend::TurbidDomainStorage::Resident& resident,
    const backend::OwnedTurbidEnergyBalanceRequest& request);
void commit_turbid_process_on(CpuProcessTarget target,
                              HostStagedTurbidState<backend::TurbidRadiationGroupResult>&& staged);
void commit_turbid_process_on(CpuProcessTarget target, HostStagedTurbidState<backend::TurbidStateAggregate>&& staged);
HostStagedJoint stage_joint_on(CpuProcessTarget target, const backend::OwnedJointThermoPhysiologyRequest& request);
void finish_joint_on(CpuProcessTarget target, HostStagedJoint&& staged);
// The CPU result has no residency record.
inline void add_joint_residency(py::dict&, const embree::EmbreeSceneManager&, const HostStagedJoint&) {}

template <typename Manager>
auto stage_turbid_process_on(TurbidProcessTarget<Manager> target,
                             const backend::TurbidDomainStorage::Resident& resident,
                             const backend::OwnedTurbidRadiationRequest& request)
    -> decltype(target.scene.stage_turbid_radiation_field(resident, request)) {
    return target.scene.stage_turbid_radiation_field(resident, request);
}

template <typename Manager>
auto stage_turbid_process_on(TurbidProcessTarget<Manager> target,
                             const backend::TurbidDomainStorage::Resident& resident,
                             const backend::OwnedTurbidStaticPhysiologyRequest& request)
    -> decltype(target.scene.stage_turbid_static_physiology(resident, request, request.radiation_token)) {
    return target.scene.stage_turbid_static_physiology(resident, request, request.radiation_token);
}

template <typename Manager>
auto stage_turbid_process_on(TurbidProcessTarget<Manager> target,
                             const backend::TurbidDomainStorage::Resident& resident,
                             const backend::OwnedTurbidEnergyBalanceRequest& request)
    -> decltype(target.scene.stage_turbid_energy_balance(resident, request, request.source_token)) {
    return target.scene.stage_turbid_energy_balance(resident, request, request.source_token);
}

template <typename Manager>
void commit_turbid_process_on(TurbidProcessTarget<Manager> target, typename Manager::StagedTurbidRadiation&& staged) {
    target.scene.commit_turbid_radiation_field(std::move(staged));
}

template <typename Manager>
void commit_turbid_process_on(TurbidProcessTarget<Manager> target,
                              typename Manager::StagedTurbidStaticPhysiology&& staged) {
    target.scene.commit_turbid_static_physiology(std::move(staged));
}

template <typename Manager>
void commit_turbid_process_on(TurbidProcessTarget<Manager> target,
                              typename Manager::StagedTurbidEnergyBalance&& staged) {
    target.scene.commit_turbid_energy_balance(std::move(staged));
}

template <typename Manager>
auto stage_joint_on(TurbidProcessTarget<Manager> target, const backend::OwnedJointThermoPhysiologyRequest& request)
    -> decltype(target.scene.stage_joint_thermo_physiology(request)) {
    return target.scene.stage_joint_thermo_physiology(request);
}

template <typename Manager>
void finish_joint_on(TurbidProcessTarget<Manager> target, typename Manager::StagedJointThermoPhysiology&& staged) {
    if (staged.state.history.converged) target.scene.commit_joint_thermo_physiology(std::move(staged));
}

// The counters a commit of the staged solve would leave.
template <typename Manager, typename Staged>
void add_joint_residency(py::dict& result, const Manager& scene, const Staged& staged) {
    result["residency"] = joint_residency_dict(scene.joint_counters, staged.state.history.converged,
                                               staged.iteration_dispatches, staged.scalar_downloads);
}

// The tail of every process: the checkpoint, the commit, the download counted.
template <typename Manager, typename Staged>
py::dict commit_turbid_process(TurbidProcessTarget<Manager> target, Staged&& staged, py::dict result) {
    target.scene.fail_turbid_commit_if("state_packaging");
    commit_turbid_process_on(target, std::forward<Staged>(staged));
    target.scene.turbid_state_counters.aggregate_download_count += 1;
    return result;
}

template <typename Manager, const TurbidProcessTags& tags>
py::dict execute_turbid_radiation_body(TurbidProcessTarget<Manager> target, uint64_t domain_id, const py::dict& dict) {
    TurbidSceneAccess<Manager> access(target.scene, SceneAccess::write);
    const backend::TurbidDomainStorage::Resident& resident = target.scene.turbid_domains.resident(domain_id);
    const backend::OwnedTurbidRadiationRequest request = parse_turbid_radiation_request(dict, resident);
    auto staged = stage_turbid_process_on(target, resident, request);
    py::dict result = turbid_radiation_result_dict(staged.token, request, staged.groups, tags.backend,
                                                   tags.radiation_executor);
    return commit_turbid_process(target, std::move(staged), std::move(result));
}

// The static-physiology and energy-balance processes: a new state from a source
// state, reported as component statistics.
template <typename Manager, typename Request, Request (*parse)(const py::dict&, const backend::TurbidDomainStorage::Resident&)>
py::dict execute_turbid_from_source_body(TurbidProcessTarget<Manager> target, uint64_t domain_id,
                                         const py::dict& dict, const char* workflow, const char* backend,
                                         const char* executor) {
    TurbidSceneAccess<Manager> access(target.scene, SceneAccess::write);
    const backend::TurbidDomainStorage::Resident& resident = target.scene.turbid_domains.resident(domain_id);
    const Request request = parse(dict, resident);
    auto staged = stage_turbid_process_on(target, resident, request);
    py::dict result = turbid_statistics_result_dict(staged.token, staged.groups, workflow, backend, executor);
    return commit_turbid_process(target, std::move(staged), std::move(result));
}

template <typename Manager, const TurbidProcessTags& tags>
py::dict execute_turbid_static_physiology_body(TurbidProcessTarget<Manager> target, uint64_t domain_id,
                                               const py::dict& dict) {
    return execute_turbid_from_source_body<Manager, backend::OwnedTurbidStaticPhysiologyRequest,
                                           parse_turbid_static_physiology_request>(
        target, domain_id, dict, "turbid_static_physiology", tags.backend, tags.static_physiology_executor);
}

template <typename Manager, const TurbidProcessTags& tags>
py::dict execute_turbid_energy_balance_body(TurbidProcessTarget<Manager> target, uint64_t domain_id,
                                            const py::dict& dict) {
    return execute_turbid_from_source_body<Manager, backend::OwnedTurbidEnergyBalanceRequest,
                                           parse_turbid_energy_balance_request>(
        target, domain_id, dict, "turbid_energy_balance", tags.backend, tags.energy_balance_executor);
}

template <typename Manager, const TurbidProcessTags& tags>
py::dict execute_joint_body(TurbidProcessTarget<Manager> target, const py::dict& dict) {
    const backend::OwnedJointThermoPhysiologyRequest request = parse_joint_thermo_physiology_request(dict);
    TurbidSceneAccess<Manager> access(target.scene, SceneAccess::write);
    auto staged = stage_joint_on(target, request);
    py::dict result = joint_thermo_physiology_result_dict(request, staged.state, tags.backend, tags.joint_executor);
    add_joint_residency(result, target.scene, staged);
    finish_joint_on(target, std::move(staged));
    return result;
}

// The CPU's texts, which its process and joint bindings share.
inline constexpr TurbidProcessTags kEmbreeProcessTags{
    "embree",
    "embree.cpp.passive_source_contract",
    "embree.cpp.turbid_radiation",
    "embree.cpp.turbid_static_physiology",
    "embree.cpp.turbid_energy_balance",
    "embree.cpp.joint_thermo_physiology"};

// The passive-source hook and the three processes of one backend, positional
// only, in registration order.
template <typename Manager, const TurbidProcessTags& tags>
void bind_turbid_process_functions_of(py::module_& m, const std::string& suffix) {
    m.def(("_test_passive_source_contract" + suffix).c_str(),
          [](Manager&, int32_t mode, float reflected, float thermal, float sif) {
              return passive_source_contract_dict(mode, tags.backend, tags.passive_source_executor, reflected,
                                                  thermal, sif);
          });
    using Target = TurbidProcessTarget<Manager>;
    m.def(("_execute_turbid_radiation_field" + suffix).c_str(),
          Target::template entry<uint64_t, const py::dict&>(&execute_turbid_radiation_body<Manager, tags>));
    m.def(("_execute_turbid_static_physiology" + suffix).c_str(),
          Target::template entry<uint64_t, const py::dict&>(&execute_turbid_static_physiology_body<Manager, tags>));
    m.def(("_execute_turbid_energy_balance" + suffix).c_str(),
          Target::template entry<uint64_t, const py::dict&>(&execute_turbid_energy_balance_body<Manager, tags>));
}

template <typename Manager, const TurbidProcessTags& tags>
void bind_joint_thermo_physiology_function_of(py::module_& m, const std::string& suffix) {
    m.def(("_execute_joint_thermo_physiology" + suffix).c_str(),
          TurbidProcessTarget<Manager>::template entry<const py::dict&>(&execute_joint_body<Manager, tags>));
}

}  // namespace qaro::module
