/*
 * Exposes three mesh generators to Python, each returning a dict of "vertices", "normals" and
 * "indices" arrays of shape (N, 3). A bound lambda calls the generator, mesh_to_dict splits the
 * result, and rows_of_three copies each vector into a new NumPy array, so the mesh can be freed
 * afterwards.
 */
#include "module/mesh_bindings.hpp"

#include <pybind11/numpy.h>

#include <cstring>

#include "core/mesh_generators.hpp"

namespace qaro::module {
namespace py = pybind11;
namespace {

template <typename T, typename V>
py::array_t<T> rows_of_three(const std::vector<V>& rows) {
    py::array_t<T> out({static_cast<py::ssize_t>(rows.size()), py::ssize_t(3)});
    // The block copy needs V to be exactly three packed T values; 4 float rows copy 4 * 3 * 4 = 48
    // bytes. An empty vector skips it and gives shape (0, 3).
    if (!rows.empty()) std::memcpy(out.mutable_data(), rows.data(), rows.size() * 3 * sizeof(T));
    return out;
}

py::dict mesh_to_dict(const GeneratedMesh& mesh) {
    py::dict d;
    d["vertices"] = rows_of_three<float>(mesh.vertices);
    d["normals"] = rows_of_three<float>(mesh.normals);
    d["indices"] = rows_of_three<int32_t>(mesh.indices);
    return d;
}

}  // namespace

void register_mesh_generators(py::module_& m) {
    m.def(
        "make_ground_plane",
        [](float half_w, float half_h, int material_id, float max_tri_edge) {
            return mesh_to_dict(make_ground_plane(half_w, half_h, max_tri_edge));
        },
        py::arg("half_w") = 50.0f, py::arg("half_h") = 50.0f, py::arg("material_id") = 0,
        py::arg("max_tri_edge") = 100.0f);
    m.def(
        "make_sphere",
        [](float radius, py::array_t<float, py::array::forcecast> center, int subdivisions) {
            // unchecked<1> throws unless the array is one-dimensional; values past the third are
            // ignored.
            auto c = center.unchecked<1>();
            if (c.shape(0) < 3) throw py::value_error("make_sphere center must contain 3 values");
            return mesh_to_dict(make_sphere(radius, float3{c(0), c(1), c(2)}, subdivisions));
        },
        py::arg("radius"), py::arg("center"), py::arg("subdivisions") = 2);
    m.def(
        "make_cylinder",
        [](float radius, float height, int segments) { return mesh_to_dict(make_cylinder(radius, height, segments)); },
        py::arg("radius"), py::arg("height"), py::arg("segments") = 8);
}

}  // namespace qaro::module
