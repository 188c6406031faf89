// The four _optix Turbid state functions: the state bodies on the OptiX scene,
// whose states live in CUDA buffers and are reduced by the CUDA state kernel.
#include <pybind11/stl.h>

#include "module/turbid_state_bindings.hpp"
#include "module/turbid_state_bodies.hpp"
#include "optix/scene_manager.hpp"

namespace qaro::module {

namespace {

constexpr TurbidStateTags kOptixStateTags{"optix", "optix.cuda.turbid_state", "optix.cuda.turbid_state_reduction",
                                          "optix.cuda.turbid_state_weighted_test"};

}  // namespace

void bind_optix_turbid_state_functions(py::module_& m) {
    bind_turbid_state_functions_of<SceneManager, kOptixStateTags>(m, "_optix");
}

}  // namespace qaro::module
