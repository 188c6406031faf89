#include "module/embree_bindings.hpp"

namespace qaro::module {

void bind_embree_scene_class(pybind11::module_&) {}

}  // namespace qaro::module
