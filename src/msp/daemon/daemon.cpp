#include "msp/daemon/daemon.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "msp/daemon/command_queue.hpp"
#include "msp/daemon/worker.hpp"

namespace zuv::msp {

namespace asio = boost::asio;
using daemon::Command;
using daemon::CommandQueue;
using daemon::OneShot;
using daemon::Sender;

namespace {

constexpr const char* disconnected = "sending on a disconnected channel";

LinkError internal(std::string text) { return LinkError{LinkErrorKind::internal, std::move(text)}; }

// Awaits `slot` until `deadline`; the slot itself arbitrates, so a value that arrived first wins
// over a deadline that fires at the same moment.
template <typename T>
asio::awaitable<typename OneShot<T>::Outcome> wait_until(std::shared_ptr<OneShot<T>> slot,
                                                        std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([slot](const boost::system::error_code& ec) {
        if (!ec) slot->expire();
    });
    auto outcome = co_await slot->async_wait(asio::use_awaitable);
    timer.cancel();
    co_return outcome;
}

}  // namespace

// One share of the command channel's sending side; the last one released closes the channel.
struct DaemonClient::Token {
    explicit Token(std::shared_ptr<CommandQueue> q) : queue(std::move(q)) { queue->add_sender(); }
    ~Token() { queue->release_sender(); }
    std::shared_ptr<CommandQueue> queue;
};

DaemonClient::DaemonClient(std::shared_ptr<CommandQueue> queue, std::chrono::milliseconds reply_deadline)
    : queue_(queue), token_(std::make_shared<Token>(std::move(queue))), reply_deadline_(reply_deadline) {}

// The coroutines take their own copies of the client's state: a client is often a temporary that
// is gone by the time the coroutine first runs.
asio::awaitable<std::expected<Reply, LinkError>> DaemonClient::get(std::uint16_t code, codec::Bytes payload) const {
    return get_from(*this, code, std::move(payload));
}

asio::awaitable<std::expected<void, LinkError>> DaemonClient::set(std::uint16_t code, codec::Bytes payload,
                                                                   SetCompletion completion) const {
    return set_from(*this, code, std::move(payload), completion);
}

asio::awaitable<std::expected<Reply, LinkError>> DaemonClient::get_from(DaemonClient self, std::uint16_t code,
                                                                        codec::Bytes payload) {
    const auto& queue_ = self.queue_;
    const auto reply_deadline_ = self.reply_deadline_;
    auto slot = std::make_shared<OneShot<Reply>>();
    Command command{.reply = Sender<Reply>(slot), .written = std::nullopt, .payload = std::move(payload), .code = code, .is_set = false};
    if (!co_await queue_->push(std::move(command))) {
        co_return std::unexpected(internal(fmt::format("MSP daemon канал закрыт (get): {}", disconnected)));
    }
    // The deadline counts from the moment the command is queued.
    auto outcome = co_await wait_until(slot, std::chrono::steady_clock::now() + reply_deadline_);
    using End = OneShot<Reply>::End;
    switch (outcome.end) {
        case End::value: co_return std::move(*outcome.value);
        case End::expired:
            co_return std::unexpected(LinkError{LinkErrorKind::deadline_exceeded, "MSP daemon не ответил за 5 секунд"});
        case End::closed: co_return std::unexpected(internal("MSP daemon прервал oneshot канал: channel closed"));
        case End::cancelled: break;
    }
    co_return std::unexpected(internal("operation cancelled"));
}

asio::awaitable<std::expected<void, LinkError>> DaemonClient::set_from(DaemonClient self, std::uint16_t code,
                                                                        codec::Bytes payload, SetCompletion completion) {
    const auto& queue_ = self.queue_;
    const auto reply_deadline_ = self.reply_deadline_;
    std::shared_ptr<OneShot<core::Result<void>>> slot;
    Command command{.reply = std::nullopt, .written = std::nullopt, .payload = std::move(payload), .code = code, .is_set = true};
    if (completion == SetCompletion::written) {
        slot = std::make_shared<OneShot<core::Result<void>>>();
        command.written.emplace(slot);
    }
    if (!co_await queue_->push(std::move(command))) {
        co_return std::unexpected(internal(fmt::format("MSP daemon канал закрыт (set): {}", disconnected)));
    }
    if (!slot) co_return std::expected<void, LinkError>{};
    auto outcome = co_await wait_until(slot, std::chrono::steady_clock::now() + reply_deadline_);
    using End = OneShot<core::Result<void>>::End;
    switch (outcome.end) {
        case End::value:
            if (*outcome.value) co_return std::expected<void, LinkError>{};
            co_return std::unexpected(internal(outcome.value->error().display()));
        case End::expired:
            co_return std::unexpected(LinkError{LinkErrorKind::deadline_exceeded, "MSP daemon не ответил за 5 секунд"});
        case End::closed: co_return std::unexpected(internal("MSP daemon прервал oneshot канал: channel closed"));
        case End::cancelled: break;
    }
    co_return std::unexpected(internal("operation cancelled"));
}

struct Daemon::Shared {
    std::shared_ptr<CommandQueue> queue;
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<transmitters::Interrupt> stopping;
    std::shared_ptr<OneShot<bool>> ended;

    // Asks the thread to stop: it leaves its wait for commands, or its connection attempt.
    void request_stop() const {
        running->store(false);
        stopping->raise();
        queue->request_stop();
    }
};

namespace {

// The daemon thread while start() waits for its transmitter. A start dropped at that wait (its
// runtime is shutting down) must not leave a joinable thread behind, which would end the process:
// the thread is stopped and joined, which its interruptible connection attempt keeps short.
class StartingThread {
public:
    StartingThread(std::shared_ptr<Daemon::Shared> shared, std::thread thread)
        : shared_(std::move(shared)), thread_(std::move(thread)) {}
    StartingThread(const StartingThread&) = delete;
    StartingThread& operator=(const StartingThread&) = delete;
    ~StartingThread() {
        if (!thread_.joinable()) return;
        shared_->request_stop();
        thread_.join();
    }
    std::thread release() { return std::move(thread_); }

private:
    std::shared_ptr<Daemon::Shared> shared_;
    std::thread thread_;
};

}  // namespace

Daemon::Daemon(DaemonClient client, std::shared_ptr<Shared> shared, std::thread thread)
    : client_(std::move(client)), shared_(std::move(shared)), thread_(std::move(thread)) {}

Daemon::Daemon(Daemon&&) noexcept = default;

Daemon& Daemon::operator=(Daemon&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) thread_.detach();
        client_ = std::move(other.client_);
        shared_ = std::move(other.shared_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Daemon::~Daemon() {
    if (thread_.joinable()) thread_.detach();
}

asio::awaitable<core::Result<Daemon>> Daemon::start(TransportConfig transport, DaemonOptions options) {
    auto stopping = transmitters::Interrupt::create();
    if (!stopping) co_return std::unexpected(stopping.error());
    auto shared = std::make_shared<Shared>(Shared{
        .queue = std::make_shared<CommandQueue>(options.queue_capacity),
        .running = std::make_shared<std::atomic<bool>>(true),
        .stopping = std::move(*stopping),
        .ended = std::make_shared<OneShot<bool>>(),
    });
    DaemonClient client(shared->queue, options.reply_deadline);
    auto init = std::make_shared<OneShot<core::Result<void>>>();
    // A thread that cannot be created ends the process (std::thread throws, nothing catches it).
    daemon::WorkerStart work{
        .transport = std::move(transport),
        .tcp = options.tcp,
        .queue = shared->queue,
        .running = shared->running,
        .stopping = shared->stopping,
        .init = Sender<core::Result<void>>(init),
        .ended = Sender<bool>(shared->ended),
    };
    StartingThread thread(shared, std::thread(daemon::worker, std::move(work)));
    auto outcome = co_await wait_until(init, std::chrono::steady_clock::now() + options.init_wait);
    if (outcome.end == OneShot<core::Result<void>>::End::value && outcome.value->has_value()) {
        co_return Daemon(std::move(client), std::move(shared), thread.release());
    }
    // Leaving, `thread` stops the thread and joins it.
    if (outcome.end == OneShot<core::Result<void>>::End::value) co_return std::unexpected(outcome.value->error());
    co_return core::fail("Timeout waiting for transmitter initialization");
}

void Daemon::request_stop() {
    shared_->request_stop();
    client_.reset();
}

void Daemon::stop_and_join() {
    if (!shared_) return;
    request_stop();
    if (thread_.joinable()) thread_.join();
    shared_.reset();
}

asio::awaitable<void> Daemon::stop() {
    if (!shared_) co_return;
    request_stop();
    co_await shared_->ended->async_wait(asio::use_awaitable);
    // The thread's last act was to signal the end; joining now only waits for it to return.
    if (thread_.joinable()) thread_.join();
    shared_.reset();
}

}  // namespace zuv::msp
