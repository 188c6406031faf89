// The run-interrupt poll of the Python module: a pending Ctrl-C (or any signal
// whose Python handler raises) becomes the handler's exception inside the run.
#include <pybind11/pybind11.h>

#include "core/run_interrupt.hpp"
#include "module/registration.hpp"

namespace qaro::module {
namespace {

// Runs the Python signal handlers; they run only on the main thread, so a run
// started on another thread is not interrupted this way.
void check_python_signals() {
    if (!Py_IsInitialized() || Py_IsFinalizing()) return;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace

void install_python_interrupt_poll() { qaro::set_run_interrupt_poll(&check_python_signals); }

}  // namespace qaro::module
