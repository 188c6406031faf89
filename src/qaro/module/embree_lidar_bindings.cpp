#include "module/embree_bindings.hpp"

namespace qaro::module {

void bind_embree_lidar_functions(pybind11::module_&) {}

}  // namespace qaro::module
