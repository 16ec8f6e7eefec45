// The extension module: eight functions, added by the execution slot in the order of `__all__`.

#include "module/cli_entry.hpp"
#include "module/launch.hpp"
#include "module/services.hpp"

#include <Python.h>

#include <array>
#include <cstddef>
#include <fmt/format.h>
#include <utility>

namespace zuv::module {
namespace {

// No arguments; the host passes the module object and refuses any argument with TypeError.
constexpr int no_arguments = METH_NOARGS | METH_STATIC;

template <std::size_t I>
PyObject* service_function(PyObject*, PyObject*) noexcept {
    return launch_service(services[I]);
}

PyObject* cli_function(PyObject*, PyObject*) noexcept {
    auto result = run_cli();
    if (result) Py_RETURN_NONE;
    const auto text = fmt::format("Ошибка запуска CLI: {}", result.error().display());
    PyErr_SetString(PyExc_Exception, text.c_str());
    return nullptr;
}

// "name()\n--\n\n": the host reads the text signature "()" from it and finds no documentation.
template <std::size_t N>
struct Doc {
    std::array<char, N + 8> text{};
    constexpr explicit Doc(const char* name) {
        std::size_t i = 0;
        for (; name[i] != '\0'; ++i) text[i] = name[i];
        for (const char c : std::string_view("()\n--\n\n")) text[i++] = c;
    }
};

constexpr std::size_t longest_name = 24;
using FunctionDoc = Doc<longest_name>;

template <std::size_t... I>
constexpr std::array<FunctionDoc, sizeof...(I) + 1> make_docs(std::index_sequence<I...>) {
    return {FunctionDoc(services[I].function_name)..., FunctionDoc("cli")};
}
constexpr auto docs = make_docs(std::make_index_sequence<services.size()>{});

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I) + 1> make_functions(std::index_sequence<I...>) {
    return {PyMethodDef{services[I].function_name, service_function<I>, no_arguments, docs[I].text.data()}...,
            PyMethodDef{"cli", cli_function, no_arguments, docs.back().text.data()}};
}
// The host keeps pointers into these entries for as long as the functions live.
std::array<PyMethodDef, services.size() + 1> functions = make_functions(std::make_index_sequence<services.size()>{});

// Adds one function and its name to `__all__`. 0, or -1 with an exception set.
int add_function(PyObject* module, PyObject* module_name, PyMethodDef& def) {
    PyObject* fn = PyCFunction_NewEx(&def, module, module_name);
    if (fn == nullptr) return -1;
    int rc = -1;
    PyObject* name = PyObject_GetAttrString(fn, "__name__");
    PyObject* all = name ? PyObject_GetAttrString(module, "__all__") : nullptr;
    if (name != nullptr && all == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        all = PyList_New(0);
        if (all != nullptr && PyObject_SetAttrString(module, "__all__", all) != 0) Py_CLEAR(all);
    }
    if (all != nullptr) {
        if (!PyList_Check(all))
            PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
        else if (PyList_Append(all, name) == 0 && PyObject_SetAttr(module, name, fn) == 0)
            rc = 0;
    }
    Py_XDECREF(all);
    Py_XDECREF(name);
    Py_DECREF(fn);
    return rc;
}

int module_exec(PyObject* module) noexcept {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "expected a module");
        return -1;
    }
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) return -1;
    int rc = 0;
    for (auto& def : functions) {
        if (add_function(module, module_name, def) != 0) {
            rc = -1;
            break;
        }
    }
    Py_DECREF(module_name);
    return rc;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "zuv_api_core",  // m_name
    "",              // m_doc: empty, not absent
    0,               // m_size: no module state
    nullptr,         // m_methods: the execution slot adds them
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace zuv::module

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_zuv_api_core() {
    return PyModuleDef_Init(&zuv::module::definition);
}
