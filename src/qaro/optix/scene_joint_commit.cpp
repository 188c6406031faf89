// The OptiX scene's commit of a converged joint thermo-physiology solve.
#include <stdexcept>
#include <utility>

#include "optix/scene_manager.hpp"

namespace qaro {

// Both checks run before the first member changes, so after a throw the scene still holds its old
// state and has not taken over the new buffer.
void SceneManager::commit_joint_thermo_physiology(backend::JointThermoPhysiologyState&& state,
                                                  unsigned long long values, unsigned long iteration_dispatches,
                                                  unsigned long scalar_downloads) {
    if (values == 0) throw std::invalid_argument("OptiX joint thermo-physiology values are missing");
    const uint64_t generation = joint_counters.joint_generation + 1;
    // The unsigned sum wraps to 0 after the largest 64-bit value.
    if (generation == 0) throw std::overflow_error("OptiX joint thermo-physiology generation exhausted");
    optix::DeviceArray previous = joint_values_buffer;
    // The size is read before the state is moved away on the next line; 1000 elements give 4 * 20
    // * 1000 = 80000 bytes.
    joint_values_buffer = {values, 4 * 20 * state.temperature.size()};
    joint_state = std::move(state);
    joint_counters.joint_generation = generation;
    joint_counters.mesh_generation = generation;
    joint_counters.turbid_generation = generation;
    joint_counters.iteration_dispatches += iteration_dispatches;
    joint_counters.scalar_downloads += scalar_downloads;
    optix::release_device_array(api(), previous);
}

}  // namespace qaro
