#pragma once
// The joint thermo-physiology solve on a built CPU scene: longwave passes with
// the CPU leaf radiative transfer over the scene's primitives and over the
// samples of every named Turbid domain.
#include "core/physiology/joint_thermo_physiology.hpp"
#include "embree/embree_scene_manager.hpp"

namespace qaro::embree {

// Validates the request and runs the coupling loop. The scene's thermal
// overrides are restored before it returns or throws; applying the result is
// the caller's decision.
backend::JointThermoPhysiologyState stage_joint_thermo_physiology(EmbreeSceneManager& scene,
                                                                  const backend::OwnedJointThermoPhysiologyRequest& request);

}  // namespace qaro::embree
