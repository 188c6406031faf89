// Dictionaries of the photon and lidar runs shared by the backends' bindings.
#include "module/run_result_dicts.hpp"

#include <cstdint>
#include <vector>

#include "module/result_dicts.hpp"

namespace qaro::module {
namespace {

// An empty vector stands for a product the run did not deliver, and its key is left out. Otherwise
// the shape must match the vector's length, because vector_to_array copies the whole vector
// without comparing the two.
void insert_if_filled(py::dict& d, const char* key, const std::vector<int64_t>& shape, const std::vector<float>& v) {
    if (!v.empty()) d[key] = vector_to_array(shape, v);
}

// The absorption tallies both photon runs keep with optical turbid media, in
// their key order.
void insert_media_tallies(py::dict& d, const std::vector<int64_t>& grid, int64_t bands,
                          const std::vector<float>& terrain, const std::vector<float>& escaped,
                          const std::vector<float>& incident, const std::vector<float>& grid_direct,
                          const std::vector<float>& grid_diffuse) {
    // The first three tallies hold one value per band. The grid shape comes from the caller
    // because the forward run's grid has a layer axis and the flux run's does not.
    insert_if_filled(d, "terrain", {bands}, terrain);
    insert_if_filled(d, "escaped", {bands}, escaped);
    insert_if_filled(d, "incident", {bands}, incident);
    insert_if_filled(d, "grid_direct", grid, grid_direct);
    insert_if_filled(d, "grid_diffuse", grid, grid_diffuse);
}

}  // namespace

py::dict forward_result_to_dict(const backend::ForwardRadiationResult& r, bool per_leaf, int num_brf_dirs,
                                int num_bands) {
    const std::vector<int64_t> grid{r.n_layers, r.ny, r.nx, r.n_bands};
    const int64_t B = num_bands;
    py::dict d;
    d["grid"] = vector_to_array(grid, r.grid);
    // The number of leaf rows is derived from the data: 1200 values with 4 bands make a [300, 4]
    // array. Testing for an empty vector first also keeps the division from running when there is
    // no leaf data.
    if (per_leaf && !r.leaf.empty()) d["leaf"] = vector_to_array({static_cast<int64_t>(r.leaf.size()) / B, B}, r.leaf);
    insert_if_filled(d, "brf", {num_brf_dirs, B}, r.brf);
    insert_if_filled(d, "albedo", {B}, r.albedo);
    insert_media_tallies(d, grid, B, r.terrain, r.escaped, r.incident, r.grid_direct, r.grid_diffuse);
    d["_execution"] = execution_identity_to_dict(r.identity);
    return d;
}

// `num_bands` must not be zero, because the leaf row count below is computed before
// insert_if_filled looks at whether the vector is empty.
py::dict flux_result_to_dict(const backend::FluxResult& r, bool decompose, int num_bands) {
    const std::vector<int64_t> grid{r.ny, r.nx, r.n_bands};
    const int64_t B = num_bands;
    py::dict d;
    d["downwelling"] = vector_to_array(grid, r.downwelling);
    d["upwelling"] = vector_to_array(grid, r.upwelling);
    // These two keys depend on the request flag and not on the vectors' content, so a run made
    // with `decompose` has to fill both at full grid size.
    if (decompose) {
        d["downwelling_direct"] = vector_to_array(grid, r.downwelling_direct);
        d["downwelling_diffuse"] = vector_to_array(grid, r.downwelling_diffuse);
    }
    insert_if_filled(d, "grid", grid, r.grid);
    insert_if_filled(d, "leaf", {static_cast<int64_t>(r.leaf.size()) / B, B}, r.leaf);
    insert_media_tallies(d, grid, B, r.terrain, r.escaped, r.incident, r.grid_direct, r.grid_diffuse);
    d["_execution"] = execution_identity_to_dict(r.identity);
    return d;
}

// The run reads num_pulses (x, y, z) triples from each array.
void check_pulse_arrays(const py::array_t<float, py::array::forcecast>& origins,
                        const py::array_t<float, py::array::forcecast>& directions, int num_pulses) {
    const auto o = origins.unchecked<1>();  // refuses other ranks
    const auto d = directions.unchecked<1>();
    // Widened before the multiplication, so a large pulse count cannot overflow int: 1000000000
    // pulses need 3000000000 values.
    const py::ssize_t expected = 3 * static_cast<py::ssize_t>(num_pulses);
    if (num_pulses < 0 || o.shape(0) != expected || d.shape(0) != expected)
        throw py::value_error("pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values");
}

namespace {

// Returns the general py::array type since one branch yields a typed array and the other whatever
// numpy.zeros returns. Passing an empty vector to vector_to_array would not do here, as it leaves
// the new array's memory uninitialised.
py::array waveform_array(const backend::LidarResult& r, int num_pulses, int num_wavelengths) {
    const std::vector<int64_t> shape{num_pulses, r.num_bins, num_wavelengths};
    if (!r.waveform.empty()) return vector_to_array(shape, r.waveform);
    // Direct mode traces no waveform: zeros, allocated lazily by numpy.
    return py::module_::import("numpy").attr("zeros")(py::make_tuple(num_pulses, r.num_bins, num_wavelengths),
                                                      "float32");
}

}  // namespace

// The identity is a separate argument here, whereas the forward and flux dictionaries take it from
// the result record.
py::dict lidar_result_to_dict(const backend::LidarResult& r, int num_pulses, int num_wavelengths,
                              const backend::NativeExecutionIdentity& identity) {
    py::dict d;
    d["waveform"] = waveform_array(r, num_pulses, num_wavelengths);
    // Each return is a row of 8 floats, so 3 returns need exactly 24 values in r.points. A zero or
    // negative count gives an empty [0, 8] array, while "num_returns" below still reports the raw
    // number.
    d["points"] = vector_to_array({r.num_returns > 0 ? r.num_returns : 0, 8}, r.points);
    d["num_bins"] = r.num_bins;
    d["num_returns"] = r.num_returns;
    d["_execution"] = execution_identity_to_dict(identity);
    return d;
}

}  // namespace qaro::module
