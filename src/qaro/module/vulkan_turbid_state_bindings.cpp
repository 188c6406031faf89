// The four _vulkan Turbid state functions: the state bodies on the Vulkan scene,
// whose states live in device Buffers and are reduced by the pinned kernel.
#include <pybind11/stl.h>

#include "module/turbid_state_bindings.hpp"
#include "module/turbid_state_bodies.hpp"
#include "vulkan/scene_manager.hpp"

namespace qaro::module {

using vulkan::VulkanSceneManager;

void commit_turbid_state_copy(VulkanSceneManager& scene, backend::TurbidStateStorage&& next) {
    scene.commit_turbid_states(std::move(next));
}

std::vector<backend::TurbidStateAggregate> aggregate_turbid_state_on(
    VulkanSceneManager& scene, const turbid::TurbidStateToken& token,
    const std::vector<backend::TurbidStateField>& fields) {
    return scene.aggregate_turbid_state(token, fields);
}

backend::TurbidStateSampleDiagnostics turbid_state_samples_on(VulkanSceneManager& scene,
                                                              const turbid::TurbidStateToken& token,
                                                              const std::vector<uint64_t>& positions,
                                                              const std::vector<backend::TurbidStateField>& fields) {
    return scene.diagnostic_turbid_state_samples(token, positions, fields);
}

backend::TurbidStateResidencyDiagnostics turbid_state_residency_of(VulkanSceneManager& scene) {
    return scene.turbid_state_residency_diagnostics();
}

backend::TurbidWeightedReductionResult turbid_weighted_reduction_on(VulkanSceneManager& scene,
                                                                    const std::vector<float>& values,
                                                                    const std::vector<float>& weights) {
    return scene.test_turbid_weighted_reduction(values, weights);
}

namespace {

constexpr TurbidStateTags kVulkanStateTags{"vulkan", "vulkan.slang.turbid_state", "vulkan.slang.turbid_state_reduction",
                                           "vulkan.slang.turbid_state_weighted_test"};

}  // namespace

void bind_vulkan_turbid_state_functions(py::module_& m) {
    m.def("_build_turbid_state_vulkan", &build_turbid_state_body<VulkanSceneManager, kVulkanStateTags>);
    m.def("_aggregate_turbid_state_vulkan", &aggregate_turbid_state_body<VulkanSceneManager, kVulkanStateTags>);
    m.def("_debug_turbid_state_residency_vulkan", &turbid_state_residency_body<VulkanSceneManager>);
    m.def("_test_turbid_weighted_reduction_vulkan",
          &turbid_weighted_reduction_body<VulkanSceneManager, kVulkanStateTags>);
}

}  // namespace qaro::module
