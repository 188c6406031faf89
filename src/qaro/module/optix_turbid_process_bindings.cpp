// The _optix Turbid process functions and the OptiX joint solve: the process
// bodies on the OptiX scene, whose stagers trace through the simulator. A joint
// solve that did not converge puts the scene's thermal inputs back.
#include "module/turbid_process_bodies.hpp"
#include "optix/joint_staging.hpp"
#include "optix/simulator.hpp"
#include "optix/turbid_process_staging.hpp"

namespace qaro::module {

using OptixProcessTarget = TurbidProcessTarget<SceneManager>;

// Connects the shared Turbid process templates to OptiX by overloading on the target type. A
// process runs in two steps: a stage function computes with the simulator and scene and returns a
// staged result, then a commit or finish function moves that result into the scene. The request
// type selects the stage overload, and the staged type it returns selects the matching commit. The
// bind functions at the end instantiate the templates for this scene type.
optix::StagedTurbidRadiation stage_turbid_process_on(OptixProcessTarget target,
                                                     const backend::TurbidDomainStorage::Resident& resident,
                                                     const backend::OwnedTurbidRadiationRequest& request) {
    return optix::stage_turbid_radiation_field(target.simulator, target.scene, resident, request);
}

// The request's radiation_token is also passed on its own, naming the radiation result that this
// step builds on.
optix::StagedTurbidStaticPhysiology stage_turbid_process_on(
    OptixProcessTarget target, const backend::TurbidDomainStorage::Resident& resident,
    const backend::OwnedTurbidStaticPhysiologyRequest& request) {
    return optix::stage_turbid_static_physiology(target.simulator, target.scene, resident, request,
                                                 request.radiation_token);
}

// This request names its input source_token, not radiation_token, but it fills the same last
// position in the staging call.
optix::StagedTurbidEnergyBalance stage_turbid_process_on(OptixProcessTarget target,
                                                         const backend::TurbidDomainStorage::Resident& resident,
                                                         const backend::OwnedTurbidEnergyBalanceRequest& request) {
    return optix::stage_turbid_energy_balance(target.simulator, target.scene, resident, request,
                                              request.source_token);
}

// The staged result is taken as an rvalue and moved on, so it is used up by the commit and must
// not be read afterwards. The simulator is not needed at this step.
void commit_turbid_process_on(OptixProcessTarget target, optix::StagedTurbidRadiation&& staged) {
    optix::commit_turbid_radiation_field(target.scene, std::move(staged));
}

void commit_turbid_process_on(OptixProcessTarget target, optix::StagedTurbidStaticPhysiology&& staged) {
    optix::commit_turbid_static_physiology(target.scene, std::move(staged));
}

void commit_turbid_process_on(OptixProcessTarget target, optix::StagedTurbidEnergyBalance&& staged) {
    optix::commit_turbid_energy_balance(target.scene, std::move(staged));
}

// The joint solve takes no resident domain, unlike the three stage overloads above; it works from
// the scene and the request.
optix::StagedJointThermoPhysiology stage_joint_on(OptixProcessTarget target,
                                                  const backend::OwnedJointThermoPhysiologyRequest& request) {
    return optix::stage_joint_thermo_physiology(target.simulator, target.scene, request);
}

// A joint solve has a finish step and not a plain commit, because a staged result that did not
// converge must also pass through here to have the scene's thermal inputs restored.
void finish_joint_on(OptixProcessTarget target, optix::StagedJointThermoPhysiology&& staged) {
    optix::finish_joint_thermo_physiology(target.scene, std::move(staged));
}

namespace {

// The values are positional, so their order must follow the fields of TurbidProcessTags. Swapping
// two strings would compile and mislabel the results.
constexpr TurbidProcessTags kOptixProcessTags{"optix",
                                              "optix.cpp.passive_source_contract",
                                              "optix.cuda.turbid_radiation",
                                              "optix.cuda.turbid_static_physiology",
                                              "optix.cuda.turbid_energy_balance",
                                              "optix.cuda.joint_thermo_physiology"};

}  // namespace

// The tags are a template argument here, which is why they are a compile-time constant and not a
// run-time parameter.
void bind_optix_turbid_process_functions(py::module_& m) {
    bind_turbid_process_functions_of<SceneManager, kOptixProcessTags>(m, "_optix");
}

// Registered separately from the other process functions but with the same tag set, so the joint
// solve takes its label from that set too.
void bind_optix_joint_thermo_physiology_functions(py::module_& m) {
    bind_joint_thermo_physiology_function_of<SceneManager, kOptixProcessTags>(m, "_optix");
}

}  // namespace qaro::module
