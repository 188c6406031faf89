// _debug_turbid_samples_vulkan: one run of the Vulkan leaf-area sampler on a
// description with the shader file given, nothing kept.
#include <pybind11/pybind11.h>

#include <string>

#include "module/turbid_domain_bodies.hpp"
#include "module/vulkan_bindings.hpp"
#include "vulkan/scene_manager.hpp"
#include "vulkan/turbid_sampler.hpp"

namespace qaro::module {

// The context and scene are taken by reference, so pybind11 rejects None for either before the
// body runs. The scene parameter has no name because the body does not read it.
void bind_vulkan_turbid_debug_functions(pybind11::module_& m) {
    m.def(
        "_debug_turbid_samples_vulkan",
        [](vulkan::VulkanContext& context, vulkan::VulkanSceneManager&, const std::string& shader_path,
           const py::dict& request, const std::string& quality, uint64_t seed, uint32_t sample_budget,
           uint64_t max_candidates) {
            // The sampler is made anew in each call from the context and shader_path, so two calls
            // can use different shader files without sharing a sampler. The request, seed and
            // limits go to the shared body unchanged.
            return debug_turbid_samples_body(request, quality, seed, sample_budget, max_candidates,
                                             backend::vulkan_turbid_pool_sampler(context, shader_path));
        },
        py::arg("context"), py::arg("scene"), py::arg("shader_path"), py::arg("request"), py::arg("quality"),
        py::arg("seed"), py::arg("sample_budget") = 0, py::arg("max_candidates") = 0);
}

}  // namespace qaro::module
