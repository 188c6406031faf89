// simulate_forward_cpu (layered absorption, per-leaf, BRF and albedo) and
// simulate_flux_cpu (column flux grids) on the CPU backend.
#include <pybind11/numpy.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "core/result_checks.hpp"
#include "embree/flux_renderer.hpp"
#include "embree/forward_renderer.hpp"
#include "embree/worker_pool.hpp"
#include "module/embree_bindings.hpp"
#include "module/photon_run_dicts.hpp"
#include "module/progress_adapters.hpp"
#include "module/result_dicts.hpp"
#include "module/scene_access_lock.hpp"

namespace qaro::module {

// An empty vector leaves the key out of the dict instead of storing a zero-length array, so Python
// code must test for the key before reading it. The shape goes unused in that case.
void insert_if_filled(py::dict& d, const char* key, const std::vector<int64_t>& shape, const std::vector<float>& v) {
    if (!v.empty()) d[key] = vector_to_array(shape, v);
}

// The absorption tallies both photon runs keep with optical turbid media, in
// their key order.
void insert_media_tallies(py::dict& d, const std::vector<int64_t>& grid, int64_t bands,
                          const std::vector<float>& terrain, const std::vector<float>& escaped,
                          const std::vector<float>& incident, const std::vector<float>& grid_direct,
                          const std::vector<float>& grid_diffuse) {
    // The three totals hold one value per band, while the two split grids take the caller's shape:
    // layers, ny, nx, bands for a forward run and ny, nx, bands for a flux run. Insertion order is
    // the key order Python sees, so reordering these lines reorders the dict.
    insert_if_filled(d, "terrain", {bands}, terrain);
    insert_if_filled(d, "escaped", {bands}, escaped);
    insert_if_filled(d, "incident", {bands}, incident);
    insert_if_filled(d, "grid_direct", grid, grid_direct);
    insert_if_filled(d, "grid_diffuse", grid, grid_diffuse);
}

// The values `num_brf_dirs` directions are read from: none without directions
// (or without values), else a flat array of at least 3 * num_brf_dirs values.
const float* brf_direction_values(const FloatArray& directions, int num_brf_dirs) {
    // A count below 1 yields null even when an array was passed, so its values are ignored. A
    // positive count with no values is refused here.
    if (num_brf_dirs < 1 || directions.size() == 0) {
        if (num_brf_dirs >= 1) throw py::value_error("brf_directions must hold num_brf_dirs * 3 values");
        return nullptr;
    }
    const auto view = directions.unchecked<1>();  // refuses other ranks
    // The count is widened before the multiplication, so a large one does not overflow int. Two
    // directions need 6 values; an array of 7 passes, one of 5 is refused.
    if (view.shape(0) < 3 * static_cast<py::ssize_t>(num_brf_dirs))
        throw py::value_error("brf_directions must hold num_brf_dirs * 3 values");
    // The pointer borrows the array's buffer, so the caller must keep the array alive for as long
    // as it uses the pointer.
    return directions.data();
}

// Every tally goes through the finiteness check before the first array is built, whether or not it
// ends up in the dict; leaf values are checked even when per_leaf is false.
py::dict forward_result_to_dict(const backend::ForwardRadiationResult& r, bool per_leaf, int num_brf_dirs,
                                int num_bands) {
    const std::vector<int64_t> grid{r.n_layers, r.ny, r.nx, r.n_bands};
    const int64_t B = num_bands;
    // Only the first entry spells out the pair type; the braced entries after it take that type by
    // deduction, so the first one must keep it. Pointers spare a copy of each vector.
    for (const auto& [name, values] : {std::pair<const char*, const std::vector<float>*>{"grid", &r.grid},
                                       {"leaf", &r.leaf}, {"brf", &r.brf}, {"albedo", &r.albedo},
                                       {"terrain", &r.terrain}, {"escaped", &r.escaped}, {"incident", &r.incident},
                                       {"grid_direct", &r.grid_direct}, {"grid_diffuse", &r.grid_diffuse}})
        backend::require_finite_result(*values, "forward run", name);
    py::dict d;
    d["grid"] = vector_to_array(grid, r.grid);
    // The leaf count is recovered from the flat length: 12 values with 3 bands give the shape {4,
    // 3}. The emptiness test comes first, so the division runs only for a filled tally.
    if (per_leaf && !r.leaf.empty()) d["leaf"] = vector_to_array({static_cast<int64_t>(r.leaf.size()) / B, B}, r.leaf);
    insert_if_filled(d, "brf", {num_brf_dirs, B}, r.brf);
    insert_if_filled(d, "albedo", {B}, r.albedo);
    insert_media_tallies(d, grid, B, r.terrain, r.escaped, r.incident, r.grid_direct, r.grid_diffuse);
    d["_execution"] = execution_identity_to_dict(r.identity);
    return d;
}

py::dict flux_result_to_dict(const backend::FluxResult& r, bool decompose, int num_bands) {
    const std::vector<int64_t> grid{r.ny, r.nx, r.n_bands};
    const int64_t B = num_bands;
    for (const auto& [name, values] :
         {std::pair<const char*, const std::vector<float>*>{"downwelling", &r.downwelling},
          {"upwelling", &r.upwelling}, {"downwelling_direct", &r.downwelling_direct},
          {"downwelling_diffuse", &r.downwelling_diffuse}, {"grid", &r.grid}, {"leaf", &r.leaf},
          {"terrain", &r.terrain}, {"escaped", &r.escaped}, {"incident", &r.incident},
          {"grid_direct", &r.grid_direct}, {"grid_diffuse", &r.grid_diffuse}})
        backend::require_finite_result(*values, "flux run", name);
    py::dict d;
    d["downwelling"] = vector_to_array(grid, r.downwelling);
    d["upwelling"] = vector_to_array(grid, r.upwelling);
    // The two split grids bypass insert_if_filled, so whether their keys exist depends on the flag
    // alone.
    if (decompose) {
        d["downwelling_direct"] = vector_to_array(grid, r.downwelling_direct);
        d["downwelling_diffuse"] = vector_to_array(grid, r.downwelling_diffuse);
    }
    insert_if_filled(d, "grid", grid, r.grid);
    // There is no per_leaf flag here: a filled leaf vector is what adds the key. With 2 bands, 10
    // values become 5 rows.
    insert_if_filled(d, "leaf", {static_cast<int64_t>(r.leaf.size()) / B, B}, r.leaf);
    insert_media_tallies(d, grid, B, r.terrain, r.escaped, r.incident, r.grid_direct, r.grid_diffuse);
    d["_execution"] = execution_identity_to_dict(r.identity);
    return d;
}

namespace {

using embree::EmbreeSceneManager;

// Argument checks and copies come before the lock, and the shared lock then lasts until the dict
// is built. The scene thus cannot change between the start of the run and the return.
py::dict simulate_forward_cpu(EmbreeSceneManager& scene, int nx, int ny, const FloatArray& layer_heights,
                              int64_t num_photons, int num_bands, bool per_leaf, const FloatArray& brf_directions,
                              int num_brf_dirs, float prob_sun, int max_depth, int terrain_instance_id,
                              const py::object& progress) {
    const auto heights = layer_heights.unchecked<1>();
    const std::vector<float> h(layer_heights.data(), layer_heights.data() + heights.shape(0));
    const float* directions = brf_direction_values(brf_directions, num_brf_dirs);
    const embree::ProgressCallback callback = progress_adapter_gil(progress);
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::read);
    // The literals 3 and 0 ahead of the callback are fixed here and cannot be set from Python.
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

// layer_heights has no default although nx and ny before it do, so a call that omits those two
// must pass it by name.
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
