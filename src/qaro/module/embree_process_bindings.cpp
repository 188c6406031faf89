// The six leaf-process functions of the CPU backend: the process-request codec
// instantiated for EmbreeSceneManager. The coupled processes change the scene's
// per-primitive state and hold its lock exclusively.
#include "embree/embree_scene_manager.hpp"
#include "module/embree_bindings.hpp"
#include "module/process_codec.hpp"
#include "module/required_objects.hpp"
#include "module/scene_access_lock.hpp"

namespace qaro::module {

using embree::EmbreeSceneManager;

// Each function takes the scene as a pointer, because pybind11 turns a Python None into a null
// pointer; required then receives it with the function's own name before the scene is used. Two of
// the six take the write lock here, and the others hand the request straight to the codec.
void bind_embree_process_functions(py::module_& m) {
    m.def(
        "solve_physiology_cpu",
        [](EmbreeSceneManager* scene, const py::dict& request) {
            return solve_physiology_request(required(scene, "solve_physiology_cpu"), request);
        },
        py::arg("scene"), py::arg("request"));
    m.def(
        "execute_photosynthesis_process_static_cpu",
        [](EmbreeSceneManager* scene, const py::dict& request) {
            return execute_photosynthesis_process_static_request(
                required(scene, "execute_photosynthesis_process_static_cpu"), request);
        },
        py::arg("scene"), py::arg("request"));
    m.def(
        "execute_photosynthesis_process_dynamic_cpu",
        [](EmbreeSceneManager* scene_arg, const py::dict& request) {
            // The pointer check must stay ahead of the lock, which already reads the scene's
            // mutex.
            EmbreeSceneManager& scene = required(scene_arg, "execute_photosynthesis_process_dynamic_cpu");
            // The lock is held until the request has been carried out in full and its result
            // built, so no reader holding the lock sees half-updated primitive state.
            SceneAccessLock lock(scene.access_mutex(), SceneAccess::write);
            return execute_photosynthesis_process_dynamic_request(scene, request);
        },
        py::arg("scene"), py::arg("request"));
    m.def(
        "execute_energy_balance_process_cpu",
        [](EmbreeSceneManager* scene_arg, const py::dict& request) {
            EmbreeSceneManager& scene = required(scene_arg, "execute_energy_balance_process_cpu");
            // Same order as the dynamic photosynthesis run: pointer check, exclusive lock, then
            // the request. Everything the request does to the scene happens inside this scope.
            SceneAccessLock lock(scene.access_mutex(), SceneAccess::write);
            return execute_energy_balance_process_request(scene, request);
        },
        py::arg("scene"), py::arg("request"));
    m.def(
        "finalize_sif_process_cpu",
        [](EmbreeSceneManager* scene, const py::dict& request) {
            return finalize_sif_process_request(required(scene, "finalize_sif_process_cpu"), request);
        },
        py::arg("scene"), py::arg("request"));
    m.def(
        "assemble_sif_source_cpu",
        [](EmbreeSceneManager* scene, const py::dict& request) {
            return assemble_sif_source_request(required(scene, "assemble_sif_source_cpu"), request);
        },
        py::arg("scene"), py::arg("request"));
}

}  // namespace qaro::module
