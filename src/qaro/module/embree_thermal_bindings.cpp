#include "module/embree_bindings.hpp"

namespace qaro::module {

void bind_embree_thermal_functions(pybind11::module_&) {}

}  // namespace qaro::module
