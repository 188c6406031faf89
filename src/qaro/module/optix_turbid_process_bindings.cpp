// The _optix Turbid process functions and the OptiX joint solve: each stages
// its result on the device through the simulator and the scene, builds the same
// result dictionary as the CPU executor, passes "state_packaging" (processes
// only) and commits; a joint solve is committed only when it converged.
#include "module/joint_thermo_physiology_bindings.hpp"
#include "module/turbid_process_bindings.hpp"
#include "module/turbid_process_parsing.hpp"
#include "optix/joint_staging.hpp"
#include "optix/simulator.hpp"
#include "optix/turbid_process_staging.hpp"

namespace qaro::module {

namespace {

py::dict execute_turbid_radiation_field_optix(Simulator& simulator, SceneManager& scene, uint64_t domain_id,
                                              const py::dict& dict) {
    const backend::TurbidDomainStorage::Resident& resident = scene.turbid_domains.resident(domain_id);
    const backend::OwnedTurbidRadiationRequest request = parse_turbid_radiation_request(dict, resident);
    return package_and_commit(
        scene, optix::stage_turbid_radiation_field(simulator, scene, resident, request),
        [&](const optix::StagedTurbidRadiation& staged) {
            return turbid_radiation_result_dict(staged.token, request, staged.groups, "optix",
                                                "optix.cuda.turbid_radiation");
        },
        [&](optix::StagedTurbidRadiation&& staged) { optix::commit_turbid_radiation_field(scene, std::move(staged)); });
}

py::dict execute_turbid_static_physiology_optix(Simulator& simulator, SceneManager& scene, uint64_t domain_id,
                                                const py::dict& dict) {
    const backend::TurbidDomainStorage::Resident& resident = scene.turbid_domains.resident(domain_id);
    const backend::OwnedTurbidStaticPhysiologyRequest request = parse_turbid_static_physiology_request(dict, resident);
    return package_and_commit(
        scene, optix::stage_turbid_static_physiology(simulator, scene, resident, request, request.radiation_token),
        [](const optix::StagedTurbidStaticPhysiology& staged) {
            return turbid_statistics_result_dict(staged.token, staged.groups, "turbid_static_physiology", "optix",
                                                 "optix.cuda.turbid_static_physiology");
        },
        [&](optix::StagedTurbidStaticPhysiology&& staged) {
            optix::commit_turbid_static_physiology(scene, std::move(staged));
        });
}

py::dict execute_turbid_energy_balance_optix(Simulator& simulator, SceneManager& scene, uint64_t domain_id,
                                             const py::dict& dict) {
    const backend::TurbidDomainStorage::Resident& resident = scene.turbid_domains.resident(domain_id);
    const backend::OwnedTurbidEnergyBalanceRequest request = parse_turbid_energy_balance_request(dict, resident);
    return package_and_commit(
        scene, optix::stage_turbid_energy_balance(simulator, scene, resident, request, request.source_token),
        [](const optix::StagedTurbidEnergyBalance& staged) {
            return turbid_statistics_result_dict(staged.token, staged.groups, "turbid_energy_balance", "optix",
                                                 "optix.cuda.turbid_energy_balance");
        },
        [&](optix::StagedTurbidEnergyBalance&& staged) {
            optix::commit_turbid_energy_balance(scene, std::move(staged));
        });
}

py::dict execute_joint_thermo_physiology_optix(Simulator& simulator, SceneManager& scene, const py::dict& dict) {
    const backend::OwnedJointThermoPhysiologyRequest request = parse_joint_thermo_physiology_request(dict);
    optix::StagedJointThermoPhysiology staged = optix::stage_joint_thermo_physiology(simulator, scene, request);
    py::dict result =
        joint_thermo_physiology_result_dict(request, staged.state, "optix", "optix.cuda.joint_thermo_physiology");
    result["residency"] = joint_residency_dict(scene.joint_counters, staged.state.history.converged,
                                               staged.iteration_dispatches, staged.scalar_downloads);
    optix::finish_joint_thermo_physiology(scene, std::move(staged));
    return result;
}

}  // namespace

void bind_optix_turbid_process_functions(py::module_& m) {
    m.def("_test_passive_source_contract_optix", [](SceneManager&, int32_t mode, float reflected, float thermal,
                                                    float sif) {
        return passive_source_contract_dict(mode, "optix", "optix.cpp.passive_source_contract", reflected, thermal,
                                            sif);
    });
    m.def("_execute_turbid_radiation_field_optix", &execute_turbid_radiation_field_optix);
    m.def("_execute_turbid_static_physiology_optix", &execute_turbid_static_physiology_optix);
    m.def("_execute_turbid_energy_balance_optix", &execute_turbid_energy_balance_optix);
}

void bind_optix_joint_thermo_physiology_functions(py::module_& m) {
    m.def("_execute_joint_thermo_physiology_optix", &execute_joint_thermo_physiology_optix);
}

}  // namespace qaro::module
