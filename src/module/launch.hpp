#pragma once
// The launch sequence shared by the seven service functions.

#include "module/services.hpp"

#include <Python.h>

namespace zuv::module {

// Runs one service on the calling thread, called with the interpreter lock held: configuration and
// logging first (unless the service does both itself), then the lock is released, the runtime is
// built, the service runs until it ends, the runtime is shut down, and only then is the lock taken
// back. Returns None, or null with RuntimeError set ("{} ошибка {}", "Failed to create runtime {}").
PyObject* launch_service(const ServiceEntry& service) noexcept;

}  // namespace zuv::module
