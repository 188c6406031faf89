// OptiX classes, module functions and the mesh generators.
#include "module/mesh_bindings.hpp"
#include "module/registration.hpp"

namespace qaro::module {

void register_optix_bindings(py::module_& m) { register_mesh_generators(m); }

}  // namespace qaro::module
