// A test-only extension module: the module's launch sequence with fake services, plus direct
// access to the process logger, so that tests can drive what the real services will rely on.

#include "core/log.hpp"
#include "module/launch.hpp"

#include <Python.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <utility>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using zuv::core::MainTask;
using zuv::core::Result;
using zuv::core::ServiceAddrs;
using zuv::module::launch_service;
using zuv::module::ServiceEntry;

MainTask finishes(ServiceAddrs) { co_return Result<void>{}; }

MainTask fails(ServiceAddrs) {
    co_return std::unexpected(zuv::core::Error("connection refused").context("не удалось подключиться к observer сервису"));
}

// Says "ready" on standard output once it runs (the shutdown handlers are in place by then), then
// waits until the process stops it. With a signal number, it raises that signal on the runtime's
// teardown, when its frame goes: a second signal while the service is being stopped.
MainTask waits_for_signal(ServiceAddrs, int signal_at_teardown) {
    struct RaiseOnTeardown {
        int signo;
        ~RaiseOnTeardown() {
            if (signo != 0) ::raise(signo);
        }
    } teardown{signal_at_teardown};
    static constexpr char ready[] = "ready\n";
    [[maybe_unused]] const auto n = ::write(STDOUT_FILENO, ready, sizeof ready - 1);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return zuv::core::fail("no signal came");
}

// The signal for the next waiting service started on this thread; its main task is made here.
thread_local int next_signal_at_teardown = 0;
MainTask waits_for_signal(ServiceAddrs addrs) { return waits_for_signal(addrs, std::exchange(next_signal_at_teardown, 0)); }

// The gate: a service that runs until another Python thread opens it.
using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
std::mutex gate_lock;
std::condition_variable gate_published;
std::shared_ptr<Gate> gate;

MainTask waits_for_gate(ServiceAddrs) {
    const auto ex = co_await asio::this_coro::executor;
    auto mine = std::make_shared<Gate>(ex, 1);
    {
        std::lock_guard guard(gate_lock);
        gate = mine;
    }
    gate_published.notify_all();
    asio::steady_timer timeout(ex, std::chrono::seconds(20));
    const auto outcome = co_await (mine->async_receive(asio::use_awaitable) || timeout.async_wait(asio::use_awaitable));
    {
        std::lock_guard guard(gate_lock);
        gate.reset();
    }
    if (outcome.index() != 0) co_return zuv::core::fail("gate never opened");
    co_return Result<void>{};
}

// A peer that other services need, as they need the observer: up while its main task lives, which
// waits until the process stops it.
std::atomic<bool> peer_up{false};

MainTask peer(ServiceAddrs) {
    struct Up {
        Up() { peer_up = true; }
        ~Up() { peer_up = false; }
    } up;
    static constexpr char ready[] = "peer ready\n";
    [[maybe_unused]] const auto n = ::write(STDOUT_FILENO, ready, sizeof ready - 1);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return zuv::core::fail("no signal came");
}

// A service that needs the peer: it fails at once when the peer is not up, as a service that
// cannot reach the observer does, and later when the peer goes.
MainTask dependent(ServiceAddrs) {
    if (!peer_up) {
        static constexpr char failing[] = "failing\n";
        [[maybe_unused]] const auto n = ::write(STDOUT_FILENO, failing, sizeof failing - 1);
        co_return std::unexpected(zuv::core::Error("connection refused").context("не удалось подключиться к observer сервису"));
    }
    static constexpr char ready[] = "ready\n";
    [[maybe_unused]] const auto n = ::write(STDOUT_FILENO, ready, sizeof ready - 1);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (peer_up) {
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return zuv::core::fail("transport error");
}

PyObject* ok_service(PyObject*, PyObject*) { return launch_service({"ok_service", "PROBE", finishes, true}); }
PyObject* failing_service(PyObject*, PyObject*) { return launch_service({"failing_service", "PROBE", fails, true}); }
// Like the configuration service: no logging set up before the runtime.
PyObject* failing_without_logging(PyObject*, PyObject*) {
    return launch_service({"failing_without_logging", "CONFIG", fails, false});
}
PyObject* missing_service(PyObject*, PyObject*) { return launch_service({"missing_service", "PROBE", nullptr, true}); }
PyObject* gate_service(PyObject*, PyObject*) { return launch_service({"gate_service", "GATE", waits_for_gate, true}); }

// waiting_service(display_name, signal_at_teardown=0)
PyObject* waiting_service(PyObject*, PyObject* args) {
    const char* display = nullptr;
    int signal_at_teardown = 0;
    if (!PyArg_ParseTuple(args, "s|i", &display, &signal_at_teardown)) return nullptr;
    next_signal_at_teardown = signal_at_teardown;
    return launch_service({"waiting_service", display, waits_for_signal, true});
}

// peer_service(display_name), dependent_service(display_name)
PyObject* peer_service(PyObject*, PyObject* args) {
    const char* display = nullptr;
    if (!PyArg_ParseTuple(args, "s", &display)) return nullptr;
    return launch_service({"peer_service", display, peer, true});
}
PyObject* dependent_service(PyObject*, PyObject* args) {
    const char* display = nullptr;
    if (!PyArg_ParseTuple(args, "s", &display)) return nullptr;
    return launch_service({"dependent_service", display, dependent, true});
}

PyObject* peer_is_up(PyObject*, PyObject*) { return PyBool_FromLong(peer_up); }

// Opens the gate of a running gate_service, waiting up to 10 s for it to start. True if opened.
PyObject* open_gate(PyObject*, PyObject*) {
    bool opened = false;
    Py_BEGIN_ALLOW_THREADS
    std::unique_lock guard(gate_lock);
    if (gate_published.wait_for(guard, std::chrono::seconds(10), [] { return gate != nullptr; }))
        opened = gate->try_send(boost::system::error_code{});
    Py_END_ALLOW_THREADS
    return PyBool_FromLong(opened);
}

PyObject* init_logger(PyObject*, PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) return nullptr;
    zuv::core::log::init_logger(std::string_view(data, static_cast<std::size_t>(size)));
    Py_RETURN_NONE;
}

// log(level, target, message), level 1 (error) to 5 (trace).
PyObject* log(PyObject*, PyObject* args) {
    int level = 0;
    const char* target = nullptr;
    const char* message = nullptr;
    if (!PyArg_ParseTuple(args, "iss", &level, &target, &message)) return nullptr;
    if (level < 1 || level > 5) {
        PyErr_SetString(PyExc_ValueError, "level must be 1..5");
        return nullptr;
    }
    zuv::core::log::emit(static_cast<zuv::core::log::Level>(level), target, "{}", message);
    Py_RETURN_NONE;
}

PyMethodDef functions[] = {
    {"ok_service", ok_service, METH_NOARGS, nullptr},
    {"failing_service", failing_service, METH_NOARGS, nullptr},
    {"failing_without_logging", failing_without_logging, METH_NOARGS, nullptr},
    {"missing_service", missing_service, METH_NOARGS, nullptr},
    {"waiting_service", waiting_service, METH_VARARGS, nullptr},
    {"gate_service", gate_service, METH_NOARGS, nullptr},
    {"peer_service", peer_service, METH_VARARGS, nullptr},
    {"dependent_service", dependent_service, METH_VARARGS, nullptr},
    {"peer_is_up", peer_is_up, METH_NOARGS, nullptr},
    {"open_gate", open_gate, METH_NOARGS, nullptr},
    {"init_logger", init_logger, METH_O, nullptr},
    {"log", log, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "zuv_test_probe", nullptr, 0, functions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_zuv_test_probe() { return PyModule_Create(&definition); }
