// EmbreeSceneManager and the CPU module functions.
#include "module/registration.hpp"

namespace qaro::module {

void register_embree_bindings(py::module_&) {}

}  // namespace qaro::module
