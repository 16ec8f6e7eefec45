#include "module/signals.hpp"

#include "core/shutdown_signal.hpp"

#include <Python.h>

namespace zuv::module {
namespace {

// True when the program has set a handler of its own for `signo` through the signal module.
bool program_handles(PyObject* signal_module, PyObject* default_int_handler, int signo) {
    PyObject* handler = PyObject_CallMethod(signal_module, "getsignal", "i", signo);
    if (handler == nullptr) {
        PyErr_Clear();
        return false;
    }
    // SIG_DFL and SIG_IGN come back as numbers, a handler never set from Python as None.
    const bool own = PyCallable_Check(handler) && handler != default_int_handler;
    Py_DECREF(handler);
    return own;
}

}  // namespace

void note_program_signal_handlers() noexcept {
    PyObject* signal_module = PyImport_ImportModule("_signal");
    PyObject* default_int_handler =
        signal_module != nullptr ? PyObject_GetAttrString(signal_module, "default_int_handler") : nullptr;
    if (default_int_handler == nullptr) PyErr_Clear();
    for (const int signo : core::shutdown_signals)
        core::pass_shutdown_signal_on(
            signo, default_int_handler != nullptr && program_handles(signal_module, default_int_handler, signo));
    Py_XDECREF(default_int_handler);
    Py_XDECREF(signal_module);
}

}  // namespace zuv::module
