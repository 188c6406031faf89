#pragma once
// The joint thermo-physiology coupling loop over element tables. Each iteration
// applies the elements' temperatures to the scene, transports longwave once over
// the scene's primitives and once over every named Turbid domain, gives every
// element its absorbed longwave and advances every dynamic element's sunlit and
// shaded branch. The scene side is supplied by the backend as callbacks, so the
// loop itself is backend-neutral.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/physiology/joint_element_step.hpp"
#include "core/physiology/joint_longwave.hpp"
#include "core/physiology/joint_thermo_physiology.hpp"

namespace qaro::physiology {

using backend::JointThermoPhysiologyState;
using backend::OwnedJointThermoPhysiologyRequest;

// Emissivity every primitive and instance without an element radiates with.
constexpr float kJointBackgroundPrimitiveEmissivity = 0.96f;
constexpr float kJointBackgroundInstanceEmissivity = 0.98f;

// The per-instance leaf-class state the scene's Turbid instances radiate with.
struct JointInstanceThermalState {
    std::vector<float> temperature_sunlit;
    std::vector<float> temperature_shaded;
    std::vector<float> sunlit_fraction;
};

// Writes the state's per-primitive and per-instance overrides for a scene of
// `primitives` primitives and `instances` instances and returns the instance
// leaf-class arrays to apply with them.
JointInstanceThermalState joint_thermal_overrides(const OwnedJointThermoPhysiologyRequest& request,
                                                  JointThermoPhysiologyState& state, uint64_t primitives,
                                                  uint64_t instances);

// Emitted longwave radiance of every Turbid instance (0 elsewhere).
std::vector<float> joint_instance_longwave_radiance(const OwnedJointThermoPhysiologyRequest& request,
                                                    const JointThermoPhysiologyState& state);

// Leaf optics rows of the optical-medium table for a longwave pass: reflectance
// 1 - emissivity of the Turbid element naming each row (later wins), else 0.
struct JointMediumOptics {
    std::vector<float> reflectance;
    std::vector<float> transmittance;
};
JointMediumOptics joint_medium_optics(const OwnedJointThermoPhysiologyRequest& request, uint64_t media,
                                      const std::vector<uint64_t>& elements);

// Absorbed longwave of mesh and terrain elements from the per-primitive
// longwave L of a mesh pass and the primitive areas.
void joint_mesh_terrain_longwave(const OwnedJointThermoPhysiologyRequest& request, const std::vector<float>& longwave,
                                 const std::vector<float>& areas, JointThermoPhysiologyState& state);

// What the loop needs of a scene.
struct JointSceneExchange {
    std::function<void(JointThermoPhysiologyState&)> apply_thermal_state;
    std::function<std::vector<float>(const JointThermoPhysiologyState&)> mesh_longwave;  // per primitive
    std::function<void(JointThermoPhysiologyState&)> turbid_longwave;  // Turbid elements' absorbed longwave
    std::function<std::vector<float>()> primitive_areas;
};

// Per-element branch memory: previous an and gs of each branch.
struct JointBranchMemoryTable {
    std::vector<float> sunlit_an, sunlit_gs, shaded_an, shaded_gs;
    explicit JointBranchMemoryTable(size_t n) : sunlit_an(n), sunlit_gs(n), shaded_an(n), shaded_gs(n) {}
};

// Steps every dynamic element's two branches and records the iteration; returns
// whether the convergence test held.
bool joint_element_iteration(const OwnedJointThermoPhysiologyRequest& request, JointThermoPhysiologyState& state,
                             JointBranchMemoryTable& memory, CouplingConvergenceHistory& history);

// Zeroed state with the request's initial temperatures, fractions and ground heat.
JointThermoPhysiologyState joint_initial_state(const OwnedJointThermoPhysiologyRequest& request);

// The loop, its final pass and the state's identifier (drawn last). The request
// must have been validated.
JointThermoPhysiologyState joint_coupling_solve(const OwnedJointThermoPhysiologyRequest& request,
                                                const JointSceneExchange& scene);

}  // namespace qaro::physiology
