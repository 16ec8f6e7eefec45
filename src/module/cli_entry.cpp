#include "module/cli_entry.hpp"

#include "cli/main.hpp"

#include <Python.h>

#include <cstdio>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace zuv::module {
namespace {

// The tool's arguments: Python's own argument list without the script (or "-c"), so that the
// interpreter's options and files beside the script never count. Each text goes back to the bytes
// it came from (filesystem encoding, surrogateescape). Nothing when sys.argv is not a list of str.
std::optional<std::vector<std::string>> python_arguments() {
    PyObject* argv = PySys_GetObject("argv");  // borrowed; no exception when missing
    if (argv == nullptr || !PyList_Check(argv)) return std::nullopt;
    std::vector<std::string> args;
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(argv); ++i) {
        PyObject* item = PyList_GET_ITEM(argv, i);
        if (!PyUnicode_Check(item)) return std::nullopt;
        PyObject* bytes = PyUnicode_EncodeFSDefault(item);
        if (bytes == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        args.emplace_back(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
        Py_DECREF(bytes);
    }
    return args;
}

// Python's buffered sys.stdout and sys.stderr first, so that what the script printed comes before
// the tool's own output.
void flush_python_streams() {
    for (const char* name : {"stdout", "stderr"}) {
        PyObject* stream = PySys_GetObject(name);
        if (stream == nullptr || stream == Py_None) continue;
        PyObject* result = PyObject_CallMethod(stream, "flush", nullptr);
        if (result == nullptr)
            PyErr_Clear();
        else
            Py_DECREF(result);
    }
}

// Help, version and usage errors end the process here, with no interpreter shutdown and no C++
// static destructors, which could otherwise run under service threads of the same process.
[[noreturn]] void end_process(int status) {
    flush_python_streams();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace

core::Result<void> run_cli() {
    auto args = python_arguments();
    if (!args) args = cli::skip_launcher_args(cli::process_command_line());
    return cli::cli_main(*args, cli::Host{flush_python_streams, end_process});
}

}  // namespace zuv::module
