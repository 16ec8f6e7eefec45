/*
 * Runs one service from Python. It refuses a service without a `main`, sets up logging from
 * configuration when the service asks for it, and notes the signal handlers. It then runs the
 * service to its end with the interpreter lock released, and turns failure into RuntimeError.
 */
#include "module/launch.hpp"

#include "module/signals.hpp"
#include "module/startup.hpp"

namespace zuv::module {

PyObject* launch_service(const ServiceEntry& service) noexcept {
    if (service.main == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "%s: service is not available in this build", service.display_name);
        return nullptr;
    }
    if (service.loads_config) set_up_logging_from_config();
    note_program_signal_handlers();

    core::RunResult result;
    // Nothing between these two touches a Python object.
    Py_BEGIN_ALLOW_THREADS
    result = core::run_service_blocking(service.display_name,
                                        [&service] { return service.main(core::default_service_addresses()); });
    Py_END_ALLOW_THREADS

    if (!result) {
        // The error text becomes the exception message.
        PyErr_SetString(PyExc_RuntimeError, result.error().c_str());
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace zuv::module
