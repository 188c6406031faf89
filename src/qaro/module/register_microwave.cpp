// Microwave evaluators (private module functions): argument checks, float32
// conversion and result arrays around the host models of core/mw.
#include <pybind11/numpy.h>

#include "core/mw/evaluators.hpp"
#include "core/mw/soil_surface.hpp"
#include "core/mw/trunk.hpp"
#include "module/registration.hpp"

namespace qaro::module {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The count in the text is written by hand while the check uses mw::kSoilParameterCount, so the
// two have to change together; the trunk message depends on mw::kTrunkParameterCount in the same
// way.
constexpr const char* kSoilParametersMessage = "soil parameters must be a 1D array with 12 values";
constexpr const char* kTrunkParametersMessage = "trunk parameters must be a 1D array with 7 values";
constexpr const char* kCosinesMessage = "cosines must be a 1D array";
constexpr const char* kGeometryMessage = "direction and normal arrays must all have shape (N, 3)";

// Sets a lower bound only: a longer vector passes, and the models receive a bare pointer without a
// length, so this is the place where a vector that is too short gets stopped.
void require_parameter_vector(const FloatArray& values, py::ssize_t minimum, const char* message) {
    if (values.ndim() != 1 || values.shape(0) < minimum) throw py::value_error(message);
}

// Rank one makes shape(0) the full element count, which the callers pass on as the number of
// cosines. An empty array passes and leads to a result with zero rows.
void require_cosines(const FloatArray& cosines) {
    if (cosines.ndim() != 1) throw py::value_error(kCosinesMessage);
}

// The caller supplies the row count taken from its first array, so checking several arrays against
// it also proves that they agree with each other.
void require_rows_of_three(const FloatArray& rows, py::ssize_t count) {
    if (rows.ndim() != 2 || rows.shape(1) != 3 || rows.shape(0) != count) throw py::value_error(kGeometryMessage);
}

// The new array's memory is uninitialised, so the evaluator that receives mutable_data() has to
// write every entry.
py::array_t<float> result_rows(py::ssize_t rows, py::ssize_t columns) {
    return py::array_t<float>({rows, columns});
}

// By the time the body runs, pybind11 has converted both arrays to dense C-ordered float32, so
// data() can be handed over as a plain pointer. The checks come before the allocation and the
// model call. The output has four values per cosine: 5 cosines give a (5, 4) array of 20 floats.
py::array_t<float> evaluate_soil_rows(float frequency, const FloatArray& parameters, const FloatArray& cosines,
                                      bool active) {
    require_parameter_vector(parameters, mw::kSoilParameterCount, kSoilParametersMessage);
    require_cosines(cosines);
    py::array_t<float> out = result_rows(cosines.shape(0), 4);
    mw::evaluate_soil(frequency, parameters.data(), cosines.data(), static_cast<size_t>(cosines.shape(0)), active,
                      out.mutable_data());
    return out;
}

// Follows the same steps as evaluate_soil_rows but returns two values per cosine, so the column
// count here must match what mw::evaluate_soil_reflectivity writes.
py::array_t<float> evaluate_soil_reflectivity_rows(float frequency, const FloatArray& parameters,
                                                   const FloatArray& cosines, bool allow_hallikainen) {
    require_parameter_vector(parameters, mw::kSoilParameterCount, kSoilParametersMessage);
    require_cosines(cosines);
    py::array_t<float> out = result_rows(cosines.shape(0), 2);
    mw::evaluate_soil_reflectivity(frequency, parameters.data(), cosines.data(), static_cast<size_t>(cosines.shape(0)),
                                   allow_hallikainen, out.mutable_data());
    return out;
}

// Row i of the three geometry arrays belongs together and yields row i of the result, two values
// wide. For 10 rows each input holds 30 floats and the output 20.
py::array_t<float> evaluate_trunk_ground_rows(float frequency, const FloatArray& soil_parameters,
                                              const FloatArray& trunk_parameters,
                                              const FloatArray& directions_to_trunk,
                                              const FloatArray& directions_to_ground,
                                              const FloatArray& ground_normals) {
    require_parameter_vector(soil_parameters, mw::kSoilParameterCount, kSoilParametersMessage);
    require_parameter_vector(trunk_parameters, mw::kTrunkParameterCount, kTrunkParametersMessage);
    // The rank has to be known before shape(0) is read: on a zero-dimensional array that call
    // would raise pybind11's axis error instead of the geometry message.
    if (directions_to_trunk.ndim() != 2) throw py::value_error(kGeometryMessage);
    const py::ssize_t count = directions_to_trunk.shape(0);
    // The first array goes through the loop as well, because so far only its rank is known and its
    // second dimension must also be 3.
    for (const FloatArray* rows : {&directions_to_trunk, &directions_to_ground, &ground_normals})
        require_rows_of_three(*rows, count);
    py::array_t<float> out = result_rows(count, 2);
    mw::evaluate_trunk_ground(frequency, soil_parameters.data(), trunk_parameters.data(), directions_to_trunk.data(),
                              directions_to_ground.data(), ground_normals.data(), static_cast<size_t>(count),
                              out.mutable_data());
    return out;
}

// Trunk counterpart of evaluate_soil_rows: the same order of checks, allocation and model call,
// again with four values per cosine, but with the shorter trunk parameter vector and no mode flag.
py::array_t<float> evaluate_trunk_rows(float frequency, const FloatArray& parameters, const FloatArray& cosines) {
    require_parameter_vector(parameters, mw::kTrunkParameterCount, kTrunkParametersMessage);
    require_cosines(cosines);
    py::array_t<float> out = result_rows(cosines.shape(0), 4);
    mw::evaluate_trunk(frequency, parameters.data(), cosines.data(), static_cast<size_t>(cosines.shape(0)),
                       out.mutable_data());
    return out;
}

}  // namespace

// The arguments are not marked noconvert, so lists and arrays of other dtypes are converted to
// float32 before the checks run. No call guard releases the interpreter lock, so it stays held
// while a model computes. The argument names are part of the Python interface, as callers may pass
// them by keyword.
void register_microwave_bindings(py::module_& m) {
    m.def("_evaluate_microwave_soil", &evaluate_soil_rows, py::arg("frequency"), py::arg("parameters"),
          py::arg("cosines"), py::arg("active") = false);
    m.def("_evaluate_microwave_soil_reflectivity", &evaluate_soil_reflectivity_rows, py::arg("frequency"),
          py::arg("parameters"), py::arg("cosines"), py::arg("allow_hallikainen") = false);
    m.def("_evaluate_microwave_trunk_ground", &evaluate_trunk_ground_rows, py::arg("frequency"),
          py::arg("soil_parameters"), py::arg("trunk_parameters"), py::arg("directions_to_trunk"),
          py::arg("directions_to_ground"), py::arg("ground_normals"));
    m.def("_evaluate_microwave_trunk", &evaluate_trunk_rows, py::arg("frequency"), py::arg("parameters"),
          py::arg("cosines"));
}

}  // namespace qaro::module
