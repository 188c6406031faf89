// The nine _optix Turbid domain functions: the domain bodies on the OptiX scene
// with the CUDA sampler, whose PTX file is the `artifact` argument.
#include <pybind11/pybind11.h>

#include "module/turbid_domain_bindings.hpp"
#include "module/turbid_domain_bodies.hpp"
#include "optix/scene_manager.hpp"
#include "optix/turbid_sampler.hpp"

namespace qaro::module {

void bind_optix_turbid_domain_functions(py::module_& m) {
    bind_device_turbid_domain_functions<OptiXContext, SceneManager, backend::optix_turbid_pool_sampler>(
        m, "_optix", kOptixTurbidDomainTags);
}

}  // namespace qaro::module
