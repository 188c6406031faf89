// Python class OptiXContext and the module function device_info, which opens a
// short-lived context on one CUDA device and reports it.
#include <pybind11/pybind11.h>

#include <string>

#include "module/optix_bindings.hpp"
#include "optix/optix_context.hpp"

namespace qaro::module {

namespace py = pybind11;

namespace {

py::dict device_info(int device_id) {
    const OptiXContext context(device_id);
    py::dict d;
    d["name"] = context.device_name();
    d["total_vram_mb"] = context.total_vram_mb();
    d["free_vram_mb"] = context.free_vram_mb();
    d["compute_capability"] = std::to_string(context.compute_capability_major()) + "." +
                              std::to_string(context.compute_capability_minor());
    return d;
}

}  // namespace

void bind_optix_context_class(py::module_& m) {
    py::class_<OptiXContext> c(m, "OptiXContext");
    c.def(py::init<int>(), py::arg("device_id") = 0);
    c.def("device_name", &OptiXContext::device_name);
    c.def("total_vram_mb", &OptiXContext::total_vram_mb);
    c.def("free_vram_mb", &OptiXContext::free_vram_mb);
}

void bind_device_info(py::module_& m) { m.def("device_info", &device_info, py::arg("device_id") = 0); }

}  // namespace qaro::module
