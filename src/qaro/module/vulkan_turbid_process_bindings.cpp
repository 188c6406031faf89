// The _vulkan Turbid process functions and the Vulkan joint solve: each stages
// its result on the device, builds the same result dictionary as the CPU
// executor, passes "state_packaging" (processes only) and commits.
#include "module/joint_thermo_physiology_bindings.hpp"
#include "module/turbid_process_bindings.hpp"
#include "module/turbid_process_parsing.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::module {

namespace {

using vulkan::VulkanSceneManager;

// Every process executor: stage, package, pass the checkpoint, commit, count.
template <typename Staged, typename Package, typename Commit>
py::dict package_and_commit(VulkanSceneManager& scene, Staged staged, Package&& package, Commit commit) {
    py::dict result = package(staged);
    scene.fail_turbid_commit_if("state_packaging");
    (scene.*commit)(std::move(staged));
    scene.turbid_state_counters.aggregate_download_count += 1;
    return result;
}

py::dict execute_turbid_radiation_field_vulkan(VulkanSceneManager& scene, uint64_t domain_id, const py::dict& dict) {
    const backend::TurbidDomainStorage::Resident& resident = scene.turbid_domains.resident(domain_id);
    const backend::OwnedTurbidRadiationRequest request = parse_turbid_radiation_request(dict, resident);
    return package_and_commit(
        scene, scene.stage_turbid_radiation_field(resident, request),
        [&](const VulkanSceneManager::StagedTurbidRadiation& staged) {
            return turbid_radiation_result_dict(staged.token, request, staged.groups, "vulkan",
                                                "vulkan.slang.turbid_radiation");
        },
        &VulkanSceneManager::commit_turbid_radiation_field);
}

// The static-physiology and energy-balance executors differ in their request,
// source token, stage and commit only.
template <typename Request, typename Parse, typename Stage, typename Commit>
py::dict execute_from_source_vulkan(VulkanSceneManager& scene, uint64_t domain_id, const py::dict& dict, Parse parse,
                                    const turbid::TurbidStateToken Request::*source, Stage stage, Commit commit,
                                    const char* workflow, const char* executor) {
    const backend::TurbidDomainStorage::Resident& resident = scene.turbid_domains.resident(domain_id);
    const Request request = parse(dict, resident);
    return package_and_commit(
        scene, (scene.*stage)(resident, request, request.*source),
        [&](const auto& staged) {
            return turbid_statistics_result_dict(staged.token, staged.groups, workflow, "vulkan", executor);
        },
        commit);
}

py::dict execute_turbid_static_physiology_vulkan(VulkanSceneManager& scene, uint64_t domain_id,
                                                 const py::dict& dict) {
    return execute_from_source_vulkan<backend::OwnedTurbidStaticPhysiologyRequest>(
        scene, domain_id, dict, parse_turbid_static_physiology_request,
        &backend::OwnedTurbidStaticPhysiologyRequest::radiation_token,
        &VulkanSceneManager::stage_turbid_static_physiology, &VulkanSceneManager::commit_turbid_static_physiology,
        "turbid_static_physiology", "vulkan.slang.turbid_static_physiology");
}

py::dict execute_turbid_energy_balance_vulkan(VulkanSceneManager& scene, uint64_t domain_id, const py::dict& dict) {
    return execute_from_source_vulkan<backend::OwnedTurbidEnergyBalanceRequest>(
        scene, domain_id, dict, parse_turbid_energy_balance_request,
        &backend::OwnedTurbidEnergyBalanceRequest::source_token, &VulkanSceneManager::stage_turbid_energy_balance,
        &VulkanSceneManager::commit_turbid_energy_balance, "turbid_energy_balance",
        "vulkan.slang.turbid_energy_balance");
}

// The counters a commit of the staged solve would leave (the scene's own when it did not converge).
py::dict joint_residency_dict(const vulkan::JointResidencyCounters& c,
                              const VulkanSceneManager::StagedJointThermoPhysiology& staged) {
    const uint64_t k = staged.state.history.converged ? 1 : 0;
    py::dict d;
    d["joint_generation"] = py::int_(c.joint_generation + k);
    d["mesh_generation"] = py::int_(c.joint_generation + k);
    d["turbid_generation"] = py::int_(c.joint_generation + k);
    d["iteration_dispatches"] = py::int_(c.iteration_dispatches + staged.iteration_dispatches);
    d["scalar_downloads"] = py::int_(c.scalar_downloads + staged.scalar_downloads);
    d["element_downloads"] = py::int_(c.element_downloads);
    return d;
}

py::dict execute_joint_thermo_physiology_vulkan(VulkanSceneManager& scene, const py::dict& dict) {
    const backend::OwnedJointThermoPhysiologyRequest request = parse_joint_thermo_physiology_request(dict);
    VulkanSceneManager::StagedJointThermoPhysiology staged = scene.stage_joint_thermo_physiology(request);
    py::dict result =
        joint_thermo_physiology_result_dict(request, staged.state, "vulkan", "vulkan.slang.joint_thermo_physiology");
    const vulkan::JointResidencyCounters counters = scene.joint_counters;
    result["residency"] = joint_residency_dict(counters, staged);
    if (staged.state.history.converged) scene.commit_joint_thermo_physiology(std::move(staged));
    return result;
}

}  // namespace

void bind_vulkan_turbid_process_functions(py::module_& m) {
    m.def("_test_passive_source_contract_vulkan", [](VulkanSceneManager&, int32_t mode, float reflected,
                                                     float thermal, float sif) {
        return passive_source_contract_dict(mode, "vulkan", "vulkan.cpp.passive_source_contract", reflected, thermal,
                                            sif);
    });
    m.def("_execute_turbid_radiation_field_vulkan", &execute_turbid_radiation_field_vulkan);
    m.def("_execute_turbid_static_physiology_vulkan", &execute_turbid_static_physiology_vulkan);
    m.def("_execute_turbid_energy_balance_vulkan", &execute_turbid_energy_balance_vulkan);
}

void bind_vulkan_joint_thermo_physiology_functions(py::module_& m) {
    m.def("_execute_joint_thermo_physiology_vulkan", &execute_joint_thermo_physiology_vulkan);
}

}  // namespace qaro::module
