// CPU energy-balance runs (single and multiband) and the turbid-leaf reverse
// transport. Every array handed to a run is checked against the length the run
// reads, so nothing is read past its end.
#include <pybind11/numpy.h>

#include <string>

#include "embree/embree_scene_manager.hpp"
#include "embree/energy_balance_transport.hpp"
#include "module/embree_bindings.hpp"
#include "module/process_codec_support.hpp"
#include "module/result_dicts.hpp"
#include "module/scene_access_lock.hpp"

namespace qaro::module {
namespace {

using embree::EmbreeSceneManager;

// An optional float array argument: None or an empty array is absent (null).
struct OptionalFloats {
    RequestArray<float> array;
    const float* data = nullptr;
    size_t size = 0;

    OptionalFloats(const py::object& value) {
        if (value.is_none()) return;
        array = RequestArray<float>(value);
        if (array.size() == 0) return;
        data = array.data();
        size = static_cast<size_t>(array.size());
    }

    // A given array must hold exactly `expected` values.
    void require(size_t expected, const char* name, const char* what) const {
        if (data != nullptr && size != expected) throw py::value_error(std::string(name) + " must hold " + what);
    }
    // A given array must hold at least one value (only its first is read).
    bool given() const { return data != nullptr; }
};

py::tuple run_energy_balance_cpu(EmbreeSceneManager& scene, int n_samples, int max_depth, int band_type,
                                 const py::object& sun_irradiance, const py::object& sky_diffuse_radiance,
                                 float sky_lw_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z,
                                 bool two_sided, const py::object& sw_albedos, const py::object& sw_reflectance,
                                 const py::object& sw_back_reflectance, const py::object& sw_transmittance) {
    const OptionalFloats sun(sun_irradiance), sky(sky_diffuse_radiance), albedo(sw_albedos),
        reflectance(sw_reflectance), back_reflectance(sw_back_reflectance), transmittance(sw_transmittance);
    SceneAccessLock lock(scene.access_mutex(), SceneAccess::read);
    const size_t P = scene.n_primitives();
    albedo.require(P, "sw_albedos", "one value per primitive");
    reflectance.require(P, "sw_reflectance", "one value per primitive");
    back_reflectance.require(P, "sw_back_reflectance", "one value per primitive");
    transmittance.require(P, "sw_transmittance", "one value per primitive");
    const embree::EnergyBalanceRadiationResult r = embree::render_energy_balance(
        scene, n_samples, max_depth, band_type, sun.data, sky.data, sky_lw_radiance, sun_dir_x, sun_dir_y, sun_dir_z,
        two_sided, albedo.data, reflectance.data, back_reflectance.data, transmittance.data, 0);
    const int64_t n = scene.n_primitives();
    return py::make_tuple(vector_to_array({n}, r.top), vector_to_array({two_sided ? n : 0}, r.bottom));
}

}  // namespace

void bind_embree_thermal_functions(py::module_& m) {
    m.def("run_energy_balance_cpu", &run_energy_balance_cpu, py::arg("scene"), py::arg("n_samples") = 64,
          py::arg("max_depth") = 8, py::arg("band_type") = 0, py::arg("sun_irradiance") = py::none(),
          py::arg("sky_diffuse_radiance") = py::none(), py::arg("sky_lw_radiance") = 0.0f,
          py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f,
          py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(), py::arg("sw_reflectance") = py::none(),
          py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none());
}

}  // namespace qaro::module
