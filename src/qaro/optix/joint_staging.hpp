#pragma once
// The joint thermo-physiology solve on the OptiX backend. Every iteration
// publishes the elements' temperatures into the scene's device thermal inputs,
// runs the energy-balance transport over the mesh and the turbid-leaf RRT over
// one resident Turbid domain, and solves every element on the device; only the
// 48-byte status comes back per iteration. The result is a move-only staged
// solve: a converged one is committed to the scene, any other puts the scene's
// thermal inputs back as they were.
#include <cstdint>
#include <vector>

#include "core/physiology/joint_thermo_physiology.hpp"
#include "optix/device_api.hpp"
#include "optix/joint_device_items.hpp"
#include "optix/turbid_kernels.hpp"

namespace qaro {
class SceneManager;
class Simulator;
}  // namespace qaro

namespace qaro::optix {

// The scene's six host thermal inputs: primitive temperatures and emissivities,
// and the instances' Turbid sunlit and shaded temperatures, sunlit fractions
// and emissivities.
struct JointSceneThermalInputs {
    std::vector<float> primitive_temperatures;
    std::vector<float> primitive_emissivities;
    std::vector<float> temperature_sunlit;
    std::vector<float> temperature_shaded;
    std::vector<float> sunlit_fraction;
    std::vector<float> emissivity;
};

class StagedJointThermoPhysiology {
public:
    backend::JointThermoPhysiologyState state;
    DevicePtr values = 0;  // the 20 element planes, owned until a commit adopts them
    uint64_t iteration_dispatches = 0;
    uint64_t scalar_downloads = 0;
    SceneManager* scene = nullptr;  // whose inputs an uncommitted solve restores; null: nothing to restore
    JointSceneThermalInputs saved;

    StagedJointThermoPhysiology() = default;
    // Records the scene and copies its current host thermal inputs.
    explicit StagedJointThermoPhysiology(SceneManager& scene);
    // Frees the values buffer and, as a backstop for a solve left by an
    // exception, restores what it can; never throws.
    ~StagedJointThermoPhysiology();
    StagedJointThermoPhysiology(const StagedJointThermoPhysiology&) = delete;
    StagedJointThermoPhysiology& operator=(const StagedJointThermoPhysiology&) = delete;
    StagedJointThermoPhysiology(StagedJointThermoPhysiology&& other) noexcept;
    StagedJointThermoPhysiology& operator=(StagedJointThermoPhysiology&& other) noexcept;

    // Puts the saved inputs back: primitive temperatures, primitive
    // emissivities, the instance Turbid state, each attempted whatever the
    // others did (an empty copy clears). Throws std::runtime_error naming every
    // input that could not be restored; the scene is forgotten either way.
    void restore_scene_inputs();

private:
    const DeviceApi* api_ = nullptr;
    void release() noexcept;
};

StagedJointThermoPhysiology stage_joint_thermo_physiology(Simulator& simulator, SceneManager& scene,
                                                          const backend::OwnedJointThermoPhysiologyRequest& request);

// The executor's last step: a converged solve is committed (the scene keeps the
// values buffer and the published thermal inputs, host copies included); any
// other restores the scene's inputs (restore_scene_inputs).
void finish_joint_thermo_physiology(SceneManager& scene, StagedJointThermoPhysiology&& staged);

// ---- the CUDA launchers (128-thread blocks, one thread per element; each
// waits for the device). Failures throw label + ": " + the CUDA error text. ----

// Clears the view's instance radiance and publishes every element's temperatures.
void publish_joint_sources_optix(const TurbidDevice& device, const JointDeviceView& view,
                                 DevicePtr primitive_temperatures, DevicePtr sunlit_temperatures,
                                 DevicePtr shaded_temperatures, DevicePtr sunlit_fractions, DevicePtr emissivities);

// Clears the status, seeds its all-converged flag and solves every element.
void solve_joint_elements_optix(const TurbidDevice& device, const JointDeviceView& view, DevicePtr eb_top,
                                DevicePtr eb_bottom, DevicePtr rrt_top, DevicePtr rrt_bottom, DevicePtr samples,
                                DevicePtr owner_offsets, DevicePtr status, bool update);

// Throws std::runtime_error label + ": " + the CUDA error text for a non-zero code.
void check_joint(const DeviceApi& api, int code, const char* label);

}  // namespace qaro::optix
