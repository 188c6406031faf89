/*
 * Copies host records into newly allocated numpy arrays and, in the other direction, rows of numpy
 * rays into Ray records. Position is the link between them: row i of an output array comes from
 * element i of the input vector, and ray i from row i of both inputs, so results can be joined by
 * index. Rays pass through query_rays, which refuses bad input before it builds a ray, and their
 * hits return through hit_arrays_dict. The functions share no state, but creating arrays and
 * dictionaries needs the interpreter lock.
 */
#pragma once
// Result packing shared by the scene classes that answer geometry and
// closest-hit queries on the host: the primitive geometry dictionary, the
// sensor record dictionary, the rays of trace_closest and its hit arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <vector>

#include "core/input_checks.hpp"
#include "core/scene_records.hpp"
#include "core/sensor.hpp"
#include "module/optical_media_bindings.hpp"
#include "module/scene_array_args.hpp"

namespace qaro::module {

// The new arrays start uninitialised, so the loop has to write each field of each row. An empty
// vector gives arrays of length zero, with vertices still shaped (0, 3, 3).
inline py::dict primitive_geometry_dict(const std::vector<backend::PrimitiveGeometry>& prims) {
    const py::ssize_t P = static_cast<py::ssize_t>(prims.size());
    py::array_t<float> vertices({P, py::ssize_t(3), py::ssize_t(3)}), normals({P, py::ssize_t(3)});
    py::array_t<float> areas(P);
    py::array_t<int32_t> materials(P), instances(P), primitives(P);
    float* v = vertices.mutable_data();
    float* n = normals.mutable_data();
    for (py::ssize_t p = 0; p < P; ++p) {
        const backend::PrimitiveGeometry& g = prims[p];
        // A primitive takes nine consecutive floats in the packed row-major array, three per
        // corner: for p = 2 the corners start at offsets 18, 21 and 24.
        put3(v + 9 * p, g.v0);
        put3(v + 9 * p + 3, g.v1);
        put3(v + 9 * p + 6, g.v2);
        put3(n + 3 * p, g.normal);
        areas.mutable_data()[p] = g.area;
        materials.mutable_data()[p] = g.material_id;
        instances.mutable_data()[p] = g.instance_id;
        primitives.mutable_data()[p] = g.primitive_id;
    }
    py::dict d;
    d["vertices"] = vertices;
    d["normals"] = normals;
    d["areas"] = areas;
    d["material_ids"] = materials;
    d["instance_ids"] = instances;
    d["primitive_ids"] = primitives;
    return d;
}

inline py::array_t<float> primitive_normals_array(const std::vector<backend::PrimitiveGeometry>& prims) {
    py::array_t<float> out({static_cast<py::ssize_t>(prims.size()), py::ssize_t(3)});
    float* n = out.mutable_data();
    for (size_t p = 0; p < prims.size(); ++p) put3(n + 3 * p, prims[p].normal);
    return out;
}

// The fov is returned as stored: a record filled by sensor_record from 180 degrees gives about
// 3.1415927, in radians. The matrix is a copy that outlives the record, and it is a flat array of
// 16 floats, not one shaped (4, 4).
inline py::dict sensor_config_dict(const SensorData& sensor) {
    py::array_t<float> m(16);
    std::memcpy(m.mutable_data(), sensor.cam_xform, 16 * sizeof(float));
    py::dict d;
    d["type"] = sensor.type;
    d["width"] = sensor.width;
    d["height"] = sensor.height;
    d["ortho_width"] = sensor.ortho_w;
    d["ortho_height"] = sensor.ortho_h;
    d["fov"] = sensor.fov;
    d["projection_type"] = sensor.projection_type;
    d["camera_to_world"] = m;
    return d;
}

// The rays of trace_closest: (N, 3) origins and directions, one interval; the
// interval, the origins and the directions are checked so that every ray is valid.
inline std::vector<backend::Ray> query_rays(const FloatArrayC& origins, const FloatArrayC& directions, float t_min,
                                            float t_max) {
    // is_rows_of establishes two dimensions before the row counts are compared. The loop below
    // depends on equal counts, as it indexes directions with the row count of origins.
    if (!is_rows_of(origins, 3) || !is_rows_of(directions, 3) || origins.shape(0) != directions.shape(0))
        throw py::value_error("origins and directions must have matching shape (N, 3)");
    backend::require_ray_interval(t_min, t_max);
    // size() counts floats and shape(0) counts rows: for five rays this check covers 15 values and
    // the next one five vectors.
    backend::require_bounded_values(origins.data(), static_cast<size_t>(origins.size()), "origins");
    backend::require_directions(directions.data(), static_cast<size_t>(origins.shape(0)), "directions");
    const py::ssize_t N = origins.shape(0);
    std::vector<backend::Ray> rays(static_cast<size_t>(N));
    const float* o = origins.data();
    const float* d = directions.data();
    for (py::ssize_t i = 0; i < N; ++i) {
        // Flat offsets are right only for packed row-major data; an array that keeps its strides,
        // such as FloatArray, would have to be read through unchecked().
        rays[i].origin = {o[3 * i], o[3 * i + 1], o[3 * i + 2]};
        rays[i].direction = {d[3 * i], d[3 * i + 1], d[3 * i + 2]};
        rays[i].t_min = t_min;
        rays[i].t_max = t_max;
    }
    return rays;
}

// The hit arrays of trace_closest, keys in their fixed order.
inline py::dict hit_arrays_dict(const std::vector<backend::RayHit>& hits) {
    const py::ssize_t N = static_cast<py::ssize_t>(hits.size());
    py::array_t<float> t(N), normal({N, py::ssize_t(3)}), geometric({N, py::ssize_t(3)});
    py::array_t<int32_t> instance(N), primitive(N), global(N), material(N);
    py::array_t<bool> hit(N), back(N);
    for (py::ssize_t i = 0; i < N; ++i) {
        // Hits are not filtered: a ray that met nothing still fills a row with whatever its RayHit
        // carries, so rows stay aligned with the rays and `hit` tells which ones count.
        const backend::RayHit& h = hits[i];
        t.mutable_data()[i] = h.t;
        instance.mutable_data()[i] = h.instance_id;
        primitive.mutable_data()[i] = h.primitive_id;
        global.mutable_data()[i] = h.global_primitive_id;
        hit.mutable_data()[i] = h.hit;
        back.mutable_data()[i] = h.is_back_face;
        put3(normal.mutable_data() + 3 * i, h.normal);
        put3(geometric.mutable_data() + 3 * i, h.geometric_normal);
        material.mutable_data()[i] = h.material_id;
    }
    py::dict out;
    out["t"] = t;
    out["instance_id"] = instance;
    out["primitive_id"] = primitive;
    out["global_primitive_id"] = global;
    out["hit"] = hit;
    out["is_back_face"] = back;
    out["normal"] = normal;
    out["geometric_normal"] = geometric;
    out["material_id"] = material;
    return out;
}

}  // namespace qaro::module
