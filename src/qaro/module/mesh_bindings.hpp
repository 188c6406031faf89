#pragma once
#include <pybind11/pybind11.h>

namespace qaro::module {

// Registers make_ground_plane, make_sphere and make_cylinder, in that order.
void register_mesh_generators(pybind11::module_& m);

}  // namespace qaro::module
