// simulate_forward_cpu (layered absorption, per-leaf, BRF and albedo) and
// simulate_flux_cpu (column flux grids) on the CPU backend.
#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

#include "embree/flux_renderer.hpp"
#include "embree/forward_renderer.hpp"
#include "embree/worker_pool.hpp"
#include "module/embree_bindings.hpp"
#include "module/progress_adapters.hpp"
#include "module/result_dicts.hpp"
#include "module/run_result_dicts.hpp"
#include "module/scene_access_lock.hpp"

namespace qaro::module {
namespace {

using embree::EmbreeSceneManager;
// Converted to C-contiguous float32 (views, strided and Fortran-order arrays are
// copied), because the runs read the raw values.
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The values `num_brf_dirs` directions are read from: none without directions
// (or without values), else a flat array of at least 3 * num_brf_dirs values.
const float* brf_direction_values(const FloatArray& directions, int num_brf_dirs) {
    if (num_brf_dirs < 1 || directions.size() == 0) {
        if (num_brf_dirs >= 1) throw py::value_error("brf_directions must hold num_brf_dirs * 3 values");
        return nullptr;
    }
    const auto view = directions.unchecked<1>();  // refuses other ranks
    if (view.shape(0) < 3 * static_cast<py::ssize_t>(num_brf_dirs))
        throw py::value_error("brf_directions must hold num_brf_dirs * 3 values");
    return directions.data();
}

py::dict simulate_forward_cpu(EmbreeSceneManager& scene, int nx, int ny, const FloatArray& layer_heights,
                              int64_t num_photons, int num_bands, bool per_leaf, const FloatArray& brf_directions,
                              int num_brf_dirs, float prob_sun, int max_depth, int terrain_instance_id,
                              const py::object& progress) {
    const auto heights = layer_heights.unchecked<1>();
    const std::vector<float> h(layer_heights.data(), layer_heights.data() + heights.shape(0));
    const float* directions = brf_direction_values(brf_directions, num_brf_dirs);
    const embree::ProgressCallback callback = progress_adapter_gil(progress);
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::read);
    const backend::ForwardRadiationResult r =
        embree::render_forward(scene, nx, ny, h, num_photons, num_bands, per_leaf, prob_sun, directions, num_brf_dirs,
                               max_depth, 3, 0, callback, terrain_instance_id);
    return forward_result_to_dict(r, per_leaf, num_brf_dirs, num_bands);
}

py::dict simulate_flux_cpu(EmbreeSceneManager& scene, int nx, int ny, int64_t num_photons, int num_bands,
                           float prob_sun, int max_bounces, int max_depth, int rr_depth, bool decompose,
                           const py::object& progress) {
    const embree::ProgressCallback callback = progress_adapter_gil(progress);
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::read);
    const backend::FluxResult r = embree::render_flux(scene, nx, ny, num_photons, num_bands, prob_sun, max_bounces,
                                                      max_depth, rr_depth, 0, callback, decompose);
    return flux_result_to_dict(r, decompose, num_bands);
}

}  // namespace

void bind_embree_photon_functions(py::module_& m) {
    m.def("simulate_forward_cpu", &simulate_forward_cpu, py::arg("scene"), py::arg("nx") = 1, py::arg("ny") = 1,
          py::arg("layer_heights"), py::arg("num_photons") = 10000000, py::arg("num_bands") = 1,
          py::arg("per_leaf") = false, py::arg("brf_directions") = py::none(), py::arg("num_brf_dirs") = 0,
          py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16, py::arg("terrain_instance_id") = -1,
          py::arg("progress") = py::none());
    m.def("simulate_flux_cpu", &simulate_flux_cpu, py::arg("scene"), py::arg("nx"), py::arg("ny"),
          py::arg("num_photons"), py::arg("num_bands"), py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0,
          py::arg("max_depth") = 16, py::arg("rr_depth") = 3, py::arg("decompose") = false,
          py::arg("progress") = py::none());
}

}  // namespace qaro::module
