// The six _optix Turbid field functions: the field bodies on the OptiX scene,
// whose fields are assembled and looked up in CUDA memory.
#include <pybind11/pybind11.h>

#include "module/turbid_field_bindings.hpp"
#include "module/turbid_field_bodies.hpp"
#include "optix/scene_manager.hpp"

namespace qaro::module {

namespace {

constexpr TurbidFieldTags kOptixFieldTags{"optix", "optix.cuda.turbid_field", "optix.cuda.turbid_thermal_source",
                                          "optix.cuda.turbid_sif_source", "optix.cuda.turbid_field_lookup"};

}  // namespace

void bind_optix_turbid_field_functions(py::module_& m) {
    bind_turbid_field_functions_of<SceneManager>(m, "_optix", kOptixFieldTags);
}

}  // namespace qaro::module
