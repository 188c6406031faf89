/*
 * Checks that the arrays of a SIF source request fit together, and packs the assembled fields and
 * counts into a payload. The checks run before a view is built, because the counts in that view
 * are read straight from these array shapes. The first mismatch raises a value error and later
 * checks don't run.
 */
#include "module/process_codec_sif.hpp"

namespace qaro::module::detail {

void check_sif_source_shapes(const RequestArray<float>& positions, const RequestArray<float>& normals,
                             const RequestArray<int32_t>& instance_ids, const RequestArray<int32_t>& grid_dims,
                             const RequestArray<float>& source, const RequestArray<float>& direct_source,
                             const RequestArray<float>& bounds_min, const RequestArray<float>& bounds_max) {
    // This comes first because the later checks use positions.shape(0) as the sample count, which
    // is meaningful only once positions is known to have rank two.
    if (positions.ndim() != 2 || positions.shape(1) != 3 || normals.ndim() != 2 || normals.shape(1) != 3 ||
        normals.shape(0) != positions.shape(0))
        throw py::value_error("positions and normals must have matching shape [sample, 3]");
    if (instance_ids.ndim() != 1 || instance_ids.shape(0) != positions.shape(0))
        throw py::value_error("instance_ids must have shape [sample]");
    if (grid_dims.ndim() != 2 || grid_dims.shape(1) != 3) throw py::value_error("grid_dims must have shape [instance, 3]");
    const py::ssize_t instances = grid_dims.shape(0);
    // Compares with the row count of grid_dims, so the rank of grid_dims must be checked before
    // this is called.
    const auto instance_rows = [&](const RequestArray<float>& a) {
        return a.ndim() == 2 && a.shape(0) == instances && a.shape(1) == 3;
    };
    if (!instance_rows(bounds_min) || !instance_rows(bounds_max))
        throw py::value_error("bounds arrays must have shape [instance, 3]");
    // Samples are on the second axis here but on the first in positions: with positions of shape
    // [500, 3] and 4 bands, both sources must be [4, 500].
    if (source.ndim() != 2 || direct_source.ndim() != 2 || source.shape(1) != positions.shape(0) ||
        direct_source.shape(0) != source.shape(0) || direct_source.shape(1) != source.shape(1))
        throw py::value_error("source arrays must have matching shape [band, sample]");
}

// The vectors are packed without grid or bin dimensions, so a caller has to take those from its
// own request.
py::dict sif_source_payload(const backend::SifSourceAssemblyResult& r) {
    py::dict payload;
    payload["spatial_field"] = to_numpy_copy(r.spatial_field);
    payload["orientation_field"] = to_numpy_copy(r.orientation_field);
    payload["joint_field"] = to_numpy_copy(r.joint_field);
    payload["direct_joint_field"] = to_numpy_copy(r.direct_joint_field);
    payload["spatial_counts"] = to_numpy_copy(r.spatial_counts);
    payload["orientation_counts"] = to_numpy_copy(r.orientation_counts);
    payload["joint_counts"] = to_numpy_copy(r.joint_counts);
    return wrap_with_execution(payload, r.identity);
}

}  // namespace qaro::module::detail
