/*
 * Runs the camera bridge. After admission it reads the camera URL from the config service,
 * connects, binds the frame server and reports readiness, then serves frames while session_loop
 * replaces each ended session. A session is the drone-state relay and the frame reader as two
 * tasks in SessionTasks, whose channel reports whichever finishes first so supervise_tasks can
 * abort the other and wait for it. The same frame cell is handed to the server and to every
 * session. Everything but the session tasks runs on the one strand that main_with creates.
 */
#include "websocket/lib.hpp"

#include "core/log.hpp"
#include "rpc/executor.hpp"
#include "rpc/server.hpp"
#include "rpc/unary.hpp"
#include "websocket/grpc_service.hpp"

#include "config.pb.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

namespace zuv::websocket {

namespace asio = boost::asio;
namespace log = core::log;

namespace {

constexpr const char* kGetCameraConfig = "/zuv.config.ConfigService/GetCameraConfig";
// Bounds of the reconnection back-off that reconnect_delay computes.
constexpr std::chrono::seconds kFirstDelay{1};
constexpr std::chrono::seconds kLongestDelay{30};

// How one task of a session ended.
struct TaskOutcome {
    // Set when the task left by an exception, in which case result carries nothing meaningful.
    std::exception_ptr thrown;  // ended without returning
    core::Result<void> result;
};

// Rethrows only to catch it again by type, so a std::exception yields its what() text and anything
// else yields a fixed text.
std::string panic_text(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// The two tasks of a session, each on a strand of its own so that an abort is delivered where the
// task runs. Dropping the set aborts whatever still runs.
class SessionTasks {
public:
    // executor_ is declared before finished_, so it is already set when the channel is built on
    // it. The channel's capacity of two (tasks_.size()) lets try_send buffer both outcomes even
    // before anyone awaits next().
    explicit SessionTasks(const asio::any_io_executor& executor)
        : executor_(rpc::detail::runtime_executor(executor)),
          finished_(std::make_shared<Finished>(executor_, tasks_.size())) {}
    SessionTasks(const SessionTasks&) = delete;
    SessionTasks& operator=(const SessionTasks&) = delete;
    ~SessionTasks() { abort_all(); }

    // Takes at most two tasks: a third call makes tasks_.at throw std::out_of_range.
    void spawn(asio::awaitable<core::Result<void>> task) {
        auto& slot = tasks_.at(spawned_++);
        slot.strand = asio::make_strand(executor_);
        slot.abort = std::make_shared<asio::cancellation_signal>();
        asio::co_spawn(*slot.strand, std::move(task),
                       asio::bind_cancellation_slot(slot.abort->slot(),
                                                    [finished = finished_, abort = slot.abort](std::exception_ptr e,
                                                                                               core::Result<void> r) {
                                                        finished->try_send(boost::system::error_code{},
                                                                           TaskOutcome{e, std::move(r)});
                                                    }));
    }

    // The next task to finish.
    asio::awaitable<TaskOutcome> next() { co_return co_await finished_->async_receive(asio::use_awaitable); }

    // Posts each emit onto the task's own strand rather than calling it here, so the signal is
    // only touched where its task runs. Only spawned slots are visited, so an empty strand is
    // never dereferenced.
    void abort_all() {
        for (std::size_t i = 0; i < spawned_; ++i) {
            auto& slot = tasks_[i];
            asio::post(*slot.strand, [abort = slot.abort] { abort->emit(asio::cancellation_type::terminal); });
        }
    }

    [[nodiscard]] std::size_t size() const { return spawned_; }

private:
    using Finished = asio::experimental::concurrent_channel<void(boost::system::error_code, TaskOutcome)>;
    struct Slot {
        std::optional<asio::strand<asio::any_io_executor>> strand;
        std::shared_ptr<asio::cancellation_signal> abort;
    };
    asio::any_io_executor executor_;
    std::array<Slot, 2> tasks_;
    std::size_t spawned_ = 0;
    std::shared_ptr<Finished> finished_;
};

}  // namespace

// failed = 0, 1, 2, 3, 4 give 1, 2, 4, 8 and 16 s. At 5 the doubled 32 s is cut to 30 s, and from
// then on the guard delay < kLongestDelay stops the loop, so any count ends after at most five
// doublings.
std::chrono::seconds reconnect_delay(unsigned failed) {
    std::chrono::seconds delay = kFirstDelay;
    for (unsigned i = 0; i < failed && delay < kLongestDelay; ++i) delay = std::min(delay * 2, kLongestDelay);
    return delay;
}

asio::awaitable<void> supervise_tasks(client::Session session, FrameCell cell, const rpc::ObserverClient& observer,
                                      const BridgeOptions& options) {
    // Declared before the spawns, so leaving the coroutine in any way destroys it and aborts
    // whatever still runs.
    SessionTasks tasks(co_await asio::this_coro::executor);
    tasks.spawn(relay_task(observer, std::move(session.sink), options.relay_pause));
    tasks.spawn(read_loop(std::move(session.stream), std::move(cell), options.liveness));

    // Whichever of the relay and the reader ends first decides what is logged. The other one is
    // aborted at once.
    auto first = co_await tasks.next();
    tasks.abort_all();
    if (first.thrown) {
        log::error(kLogTarget, "ws task panic: {}", panic_text(first.thrown));
    } else if (first.result) {
        log::warn(kLogTarget, "ws task завершился неожиданно");
    } else {
        log::error(kLogTarget, "ws session: {}", first.result.error().display());
    }
    // Sessions never overlap: the second task is gone, and with it its half, before returning.
    (void)co_await tasks.next();
}

// Never returns on its own. Only cancellation (the server branch in run ending) or an exception
// gets out of the outer loop.
asio::awaitable<void> session_loop(client::Session first, std::string url, FrameCell cell,
                                   const rpc::ObserverClient& observer, const BridgeOptions& options) {
    const auto executor = co_await asio::this_coro::executor;
    std::optional<client::Session> current(std::move(first));
    asio::steady_timer timer(executor);
    for (;;) {
        // Taking the session out and resetting current is what makes the reconnection loop below
        // run after every session.
        auto session = std::move(*current);
        current.reset();
        co_await supervise_tasks(std::move(session), cell, observer, options);
        // failed restarts at 0 for each series, so even the first attempt after a session waits 1
        // s. Three failures in a row give waits of 1, 2, 4 and then 8 s before the fourth attempt.
        for (unsigned failed = 0; !current; ++failed) {
            const auto delay = reconnect_delay(failed);
            log::info(kLogTarget, "WebSocket: reconnect через {}", duration_text(delay));
            timer.expires_after(delay);
            co_await timer.async_wait(asio::use_awaitable);
            auto next = co_await connect_camera(url, options.settings);
            // A failed attempt only logs and keeps current empty, so the loop tries again with the
            // next, longer delay.
            if (!next) {
                log::error(kLogTarget, "WebSocket reconnect: {}", next.error().display());
                continue;
            }
            log::info(kLogTarget, "WebSocket: reconnect OK");
            current.emplace(std::move(*next));
        }
    }
}

asio::awaitable<core::Result<void>> run(const rpc::Admission& admission, const core::ServiceAddrs& addrs,
                                        BridgeOptions options) {
    const auto executor = co_await asio::this_coro::executor;
    FrameCell cell;

    // The request is empty, and a failing call ends start-up with the status turned into an error.
    const auto config = rpc::Channel::lazy(executor, addrs.config);
    const config::GetConfigRequest request;
    auto camera = co_await rpc::call<config::CameraConfig>(config, kGetCameraConfig, request);
    if (!camera) co_return std::unexpected(camera.error().to_error());
    std::string url = camera->url();

    // A first connection that fails is a start-up failure. Only later sessions go through the
    // back-off.
    auto first = co_await connect_camera(url, options.settings);
    if (!first) co_return std::unexpected(std::move(first.error()));

    // Bound before readiness: a taken port is a start-up failure, never a ready service.
    auto service = std::make_shared<const WebSocketGrpcService>(cell);
    auto server = rpc::Server::start(executor, addrs.websocket, method_table(service));
    if (!server) co_return std::unexpected(std::move(server.error()));

    // The service is reported ready only after the server's address is bound.
    if (auto ready = co_await admission.notify_ready(); !ready) co_return std::unexpected(std::move(ready.error()));

    using namespace asio::experimental::awaitable_operators;
    auto serving = server->wait();
    auto sessions = session_loop(std::move(*first), std::move(url), cell, admission.observer(), options);
    // The first of the two branches to finish cancels the other. Since session_loop never finishes
    // by itself, in practice this ends when the server's wait ends, and that is reported as
    // success.
    co_await (std::move(serving) || std::move(sessions));
    co_return core::Result<void>{};
}

namespace {

asio::awaitable<core::Result<void>> admitted_main(core::ServiceAddrs addrs, BridgeOptions options) {
    const auto executor = co_await asio::this_coro::executor;
    auto observer = co_await rpc::ObserverClient::connect(executor, addrs.observer);
    if (!observer) co_return std::unexpected(std::move(observer.error()));

    // The lambda refers to addrs and options by reference, and both live in this coroutine's
    // frame.
    auto end = co_await rpc::run_admitted(std::move(*observer), "websocket", rpc::PermissionDenied::disables,
                                          [&addrs, &options](const rpc::Admission& admission) {
                                              return run(admission, addrs, options);
                                          });
    if (!end) co_return std::unexpected(std::move(end.error()));
    // A disabled outcome from the handshake is logged quietly and counts as a normal end, not an
    // error.
    if (*end == rpc::HandshakeEnd::disabled) log::debug(kLogTarget, "Websocket service disabled for current drone");
    co_return core::Result<void>{};
}

}  // namespace

asio::awaitable<core::Result<void>> main_with(core::ServiceAddrs addrs, BridgeOptions options) {
    // The service runs on one strand. Its awaitable operators ((serving || sessions), (connect ||
    // limit)) run each branch as a coroutine of its own, and the branch that ends first cancels the
    // other from its own thread; on both workers at once that races with the other branch ending,
    // and Asio's cancellation slots do not survive it (under load: a cancellation handler of the
    // session's wait overwritten, never freed). The session's two tasks keep strands of their own.
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // Awaiting the spawned coroutine hands its result, or its exception, back to the caller of
    // main_with.
    co_return co_await asio::co_spawn(strand, admitted_main(std::move(addrs), std::move(options)), asio::use_awaitable);
}

// Runs with the service defaults, where main_with lets tests pass shorter timings.
asio::awaitable<core::Result<void>> main(core::ServiceAddrs addrs) { return main_with(std::move(addrs), BridgeOptions{}); }

}  // namespace zuv::websocket
