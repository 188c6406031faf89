#pragma once
// Setters the three scene classes bind alike. The arguments are converted and
// checked first; the scene then changes while a `Guard` built from it lives:
// the CPU scene's write lock (SceneWriteLock), or nothing (Unguarded) for the
// classes that are not shared with queries running outside the interpreter
// lock. Each class names the error a wrong dimension count raises.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "core/input_checks.hpp"
#include "module/optical_media_bindings.hpp"
#include "module/scene_access_lock.hpp"
#include "module/scene_array_args.hpp"

namespace qaro::module {

struct Unguarded {
    template <typename Scene>
    explicit Unguarded(Scene&) {}
};

// Holds the scene's lock exclusively while it changes.
struct SceneWriteLock {
    SceneAccessLock lock;
    template <typename Scene>
    explicit SceneWriteLock(Scene& s) : lock(s.access_mutex(), SceneAccess::write) {}
};

template <typename Guard, typename Scene>
void set_thermal_mode_guarded(Scene& s, bool enabled, const py::list& wavelengths) {
    std::vector<float> w;
    for (py::handle item : wavelengths) w.push_back(item.cast<float>());
    require_non_negative(w, "wavelengths");
    Guard guard(s);
    s.set_thermal_mode(enabled, w);
}

// A per-primitive setter: a one-dimensional array whose values pass `check`,
// refused with DimensionError(message) for another dimension count.
template <typename Guard, typename DimensionError, typename Scene>
auto per_primitive_setter(void (Scene::*member)(const std::vector<float>&), ValueDomainCheck check, const char* name,
                          const char* message) {
    return [member, check, name, message](Scene& s, const FloatArrayC& values) {
        if (values.ndim() != 1) throw DimensionError(message);
        const std::vector<float> v = flatten(values);
        require_domain(v, check, name);
        Guard guard(s);
        (s.*member)(v);
    };
}

// A band-major spectra setter: any shape, flattened in C order, and its band count.
template <typename Guard, typename Scene>
auto spectra_setter(void (Scene::*member)(const std::vector<float>&, int)) {
    return [member](Scene& s, const FloatArrayC& spectra, int n_sif_bands) {
        const std::vector<float> v = flatten(spectra);
        require_domain(v, backend::require_radiance_values, "spectra");
        Guard guard(s);
        (s.*member)(v, n_sif_bands);
    };
}

// The setter of the Turbid instances' thermal state: temperatures and, in
// [0, 1], the sunlit fraction and the emissivity, one value per instance each.
template <typename Guard, typename Scene>
auto turbid_thermal_state_setter() {
    return [](Scene& s, const FloatArrayC& sunlit, const FloatArrayC& shaded, const FloatArrayC& fraction,
              const FloatArrayC& emissivity) {
        const std::vector<float> a = flatten(sunlit), b = flatten(shaded), f = flatten(fraction),
                                 e = flatten(emissivity);
        require_domain(a, backend::require_temperature_values, "temperature_sunlit");
        require_domain(b, backend::require_temperature_values, "temperature_shaded");
        require_domain(f, backend::require_unit_interval_values, "sunlit_fraction");
        require_domain(e, backend::require_unit_interval_values, "emissivity");
        Guard guard(s);
        s.set_instance_turbid_thermal_state(a, b, f, e);
    };
}

// Binds set_instance_sif_source_fields: every spectrum a radiance, the bounds
// finite, then the scene's own size checks.
template <typename Guard, typename Scene>
void bind_instance_sif_source_fields(py::class_<Scene>& c) {
    c.def(
        "set_instance_sif_source_fields",
        [](Scene& s, const FloatArrayC& spatial, const FloatArrayC& orientation, const FloatArrayC& joint,
           const FloatArrayC& direct_joint, const FloatArrayC& bmin, const FloatArrayC& bmax, const GridDimsArg& dims,
           int bands, int stride, int theta, int phi) {
            const std::vector<float> a = flatten(spatial), b = flatten(orientation), j = flatten(joint),
                                     dj = flatten(direct_joint), lo = flatten(bmin), hi = flatten(bmax);
            const std::vector<int32_t> g = flatten(dims.array);
            require_domain(a, backend::require_radiance_values, "spatial_spectra");
            require_domain(b, backend::require_radiance_values, "orientation_spectra");
            require_domain(j, backend::require_radiance_values, "joint_spectra");
            require_domain(dj, backend::require_radiance_values, "direct_joint_spectra");
            backend::require_bounded_values(lo.data(), lo.size(), "bounds_min");
            backend::require_bounded_values(hi.data(), hi.size(), "bounds_max");
            Guard guard(s);
            s.set_instance_sif_source_fields(a, b, j, dj, lo, hi, g, bands, stride, theta, phi);
        },
        py::arg("spatial_spectra"), py::arg("orientation_spectra"), py::arg("joint_spectra"),
        py::arg("direct_joint_spectra"), py::arg("bounds_min"), py::arg("bounds_max"), py::arg("grid_dims"),
        py::arg("n_sif_bands"), py::arg("spatial_cell_stride"), py::arg("orientation_theta_bins"),
        py::arg("orientation_phi_bins"));
}

}  // namespace qaro::module
