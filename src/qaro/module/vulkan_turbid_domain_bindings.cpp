// The nine _vulkan Turbid domain functions: the domain bodies on the Vulkan
// scene with the Vulkan sampler, whose shader file is the `artifact` argument.
#include <pybind11/pybind11.h>

#include <string>

#include "module/turbid_domain_bindings.hpp"
#include "module/turbid_domain_bodies.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/turbid_sampler.hpp"

namespace qaro::module {

using backend::vulkan_turbid_pool_sampler;
using vulkan::VulkanContext;
using vulkan::VulkanSceneManager;

void bind_vulkan_turbid_domain_functions(py::module_& m) {
    const TurbidDomainTags tags = kVulkanTurbidDomainTags;
    m.def(
        "_preflight_turbid_sampling_vulkan",
        [](VulkanSceneManager&, const py::dict& config) { return preflight_turbid_sampling(config); }, py::arg("scene"),
        py::arg("config"));
    m.def("_set_turbid_commit_failure_vulkan",
          [](VulkanSceneManager& scene, const std::string& name) { scene.armed_turbid_commit_failure = name; });
    m.def("_debug_turbid_residency_vulkan", &turbid_residency_body<VulkanSceneManager>);
    m.def(
        "_build_turbid_domains_vulkan",
        [tags](VulkanContext& context, VulkanSceneManager& scene, const std::string& artifact,
               const py::sequence& descriptions, const py::object& scene_relations) {
            return build_turbid_domains_body(scene, descriptions, scene_relations,
                                             vulkan_turbid_pool_sampler(context, artifact), tags);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("descriptions"),
        py::arg("scene_relations") = py::none());
    m.def(
        "_build_turbid_domain_vulkan",
        [tags](VulkanContext& context, VulkanSceneManager& scene, const std::string& artifact, const py::dict& request,
               const py::dict& config) {
            return build_turbid_domain_body(scene, request, config, vulkan_turbid_pool_sampler(context, artifact),
                                            tags);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("request"), py::arg("config"));
    m.def(
        "_extend_turbid_samples_vulkan",
        [tags](VulkanContext& context, VulkanSceneManager& scene, const std::string& artifact, uint64_t domain_id,
               const py::dict& config) {
            return extend_turbid_samples_body(scene, domain_id, config, vulkan_turbid_pool_sampler(context, artifact),
                                              tags);
        },
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("domain_id"), py::arg("config"));
    m.def("_turbid_domain_revisions_vulkan", [tags](VulkanSceneManager& scene, uint64_t domain_id) {
        return turbid_domain_revisions_body(scene, domain_id, tags);
    });
    m.def("_debug_turbid_domain_samples_vulkan", &turbid_domain_samples_body<VulkanSceneManager>);
    m.def("_debug_turbid_scene_relations_vulkan", &turbid_scene_relations_body<VulkanSceneManager>);
}

}  // namespace qaro::module
