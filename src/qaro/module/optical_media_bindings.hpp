/*
 * Moves optical turbid media between Python arrays and a scene's media table. The setter flattens
 * its arrays into vectors and passes them to the scene. The three queries fetch the table through
 * MediaOf and read one medium, sample a free path or compute a transmittance, checking shapes and
 * ids before raw pointers reach the core functions. bind_optical_media_queries registers the
 * queries only, so each scene's binding code registers the setter itself.
 */
#pragma once
// The four optical-turbid-media methods shared by the three scene classes. They
// differ per class only in where the scene keeps its media table, which `MediaOf`
// (a stateless functor: const Scene& -> const std::vector<OpticalTurbidMediumData>&) names.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "core/input_checks.hpp"
#include "core/optical_turbid.hpp"
#include "module/integer_arrays.hpp"

namespace qaro::module {

namespace py = pybind11;

using FloatArrayC = py::array_t<float, py::array::c_style | py::array::forcecast>;
using IntArrayC = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

// These names are template arguments of Int32ArrayArg, and a string literal cannot be one, so each
// needs a named object with static storage. Being inline, each has one address in the whole
// program, which keeps the argument types the same in every translation unit.
inline constexpr char kLeafAngleTypesName[] = "leaf_angle_types";
inline constexpr char kOrientationsName[] = "orientations";
inline constexpr char kMaterialMediumIdsName[] = "material_medium_ids";
inline constexpr char kActiveMediumIdsName[] = "active_medium_ids";

// All elements of a converted C-contiguous array, in C order (a 0-d array gives one).
template <typename T>
std::vector<T> flatten(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    // Walking a bare pointer over size() elements is right only because the c_style flag in the
    // parameter type guarantees contiguous storage.
    const T* p = a.data();
    return std::vector<T>(p, p + a.size());
}

// At least one dimension and exactly three elements: (3,), (1, 3), (3, 1) pass.
inline bool holds_three_values(const py::array& a) { return a.ndim() >= 1 && a.size() == 3; }

template <typename Scene, typename MediaOf>
struct OpticalMediaMethods {
    static void set_optical_turbid_media(Scene& scene, const FloatArrayC& leaf_area_density,
                                         const Int32ArrayArg<kLeafAngleTypesName>& leaf_angle_types,
                                         const Int32ArrayArg<kOrientationsName>& orientations,
                                         const FloatArrayC& leaf_characteristic_lengths,
                                         const Int32ArrayArg<kMaterialMediumIdsName>& material_medium_ids) {
        // Flattening drops the shape, so the scene receives only the C-order sequence of each
        // array.
        scene.set_optical_turbid_media(flatten(leaf_area_density), flatten(leaf_angle_types.array),
                                       flatten(orientations.array), flatten(leaf_characteristic_lengths),
                                       flatten(material_medium_ids.array));
    }

    static py::dict optical_turbid_medium(const Scene& scene, int medium_id) {
        // A negative id turns into a huge size_t (-1 becomes the largest value), so at() refuses
        // both ends of the range with std::out_of_range, which pybind11 raises as IndexError.
        const OpticalTurbidMediumData& m = MediaOf{}(scene).at(static_cast<size_t>(medium_id));
        py::list g;
        // The values are copied into a Python list, so the returned dict stays valid when the
        // scene's table is replaced later.
        for (float v : m.projection_g) g.append(py::float_(v));
        py::dict d;
        d["leaf_area_density"] = py::float_(m.leaf_area_density);
        d["leaf_characteristic_length"] = py::float_(m.leaf_characteristic_length);
        d["leaf_angle_type"] = py::int_(m.leaf_angle_type);
        d["orientation"] = py::int_(m.orientation);
        d["material_id"] = py::int_(m.material_id);
        d["projection_g"] = g;
        return d;
    }

    static py::dict sample_combined_free_path(const Scene& scene,
                                              const Int32ArrayArg<kActiveMediumIdsName>& active_medium_ids_arg,
                                              const FloatArrayC& direction, float distance_sample,
                                              float selection_sample) {
        const IntArrayC& active_medium_ids = active_medium_ids_arg.array;
        // A single id must still be passed as a one-element array, because flatten alone would
        // also accept a 0-d or 2-D array.
        if (active_medium_ids.ndim() != 1) throw py::value_error("active medium ids must be one-dimensional");
        // An empty list passes this limit and the id loop below, and then reaches the sampler with
        // a count of zero.
        if (active_medium_ids.size() > kMaxActiveTurbidMedia)
            throw py::value_error("At most 8 overlapping active turbid media are supported.");
        if (!holds_three_values(direction)) throw py::value_error("direction must contain three values");
        const std::vector<int32_t> ids = flatten(active_medium_ids);
        const std::vector<OpticalTurbidMediumData>& media = MediaOf{}(scene);
        // The sampler receives the ids as a bare pointer beside the media table, so each id must
        // be a valid index before the call. With 3 media, ids 0 to 2 pass while -1 and 3 are
        // refused; a repeated id is accepted.
        for (int32_t id : ids) {
            if (id < 0 || static_cast<size_t>(id) >= media.size())
                throw py::value_error("active medium ids contains an invalid id");
        }
        // Exactly three contiguous values were established above, so v[0] to v[2] are in range for
        // shapes such as (1, 3) as well as (3,).
        const float* v = direction.data();
        backend::require_direction(float3{v[0], v[1], v[2]}, "direction");
        // Uniform random numbers: outside [0, 1] the inversions give no distance or slot.
        backend::require_unit_interval(distance_sample, "distance_sample");
        backend::require_unit_interval(selection_sample, "selection_sample");
        // The pointers are borrowed from media, ids and direction, all of which outlive this call.
        const TurbidFreePathSample s =
            sample_turbid_free_path(media.data(), static_cast<int32_t>(media.size()), ids.data(),
                                    static_cast<int32_t>(ids.size()), direction.data(), distance_sample,
                                    selection_sample);
        py::dict d;
        d["distance"] = py::float_(s.distance);
        d["sigma_total"] = py::float_(s.sigma_total);
        d["selected_slot"] = py::int_(s.selected_slot);
        d["medium_id"] = py::int_(s.medium_id);
        return d;
    }

    static float conditional_hotspot_transmittance(const Scene& scene, int medium_id, float optical_depth,
                                                   float initial_medium_distance, float observation_distance,
                                                   const FloatArrayC& source_direction,
                                                   const FloatArrayC& observation_direction) {
        // Both directions are passed on as bare pointers, so their element counts must be settled
        // before the call.
        if (!holds_three_values(source_direction) || !holds_three_values(observation_direction))
            throw py::value_error("source and observation directions need 3 values");
        const OpticalTurbidMediumData& m = MediaOf{}(scene).at(static_cast<size_t>(medium_id));
        // The qualification is needed: inside this struct the plain name finds the member function
        // and hides the namespace function that does the calculation.
        return qaro::conditional_hotspot_transmittance(m, optical_depth, initial_medium_distance,
                                                       observation_distance, source_direction.data(),
                                                       observation_direction.data());
    }
};

// Registers optical_turbid_medium, sample_combined_free_path and
// conditional_hotspot_transmittance, in that order, with their argument names.
template <typename Scene, typename MediaOf>
void bind_optical_media_queries(py::class_<Scene>& c) {
    using M = OpticalMediaMethods<Scene, MediaOf>;
    c.def("optical_turbid_medium", &M::optical_turbid_medium, py::arg("medium_id"));
    c.def("sample_combined_free_path", &M::sample_combined_free_path, py::arg("active_medium_ids"),
          py::arg("direction"), py::arg("distance_sample"), py::arg("selection_sample"));
    c.def("conditional_hotspot_transmittance", &M::conditional_hotspot_transmittance, py::arg("medium_id"),
          py::arg("optical_depth"), py::arg("initial_medium_distance"), py::arg("observation_distance"),
          py::arg("source_direction"), py::arg("observation_direction"));
}

}  // namespace qaro::module
