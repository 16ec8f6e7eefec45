#pragma once
// The MSP daemon: one plain thread that alone owns the link to the flight controller and carries
// out every exchange. Callers on any executor queue commands through a DaemonClient and get their
// replies back on their own executor; nothing but the daemon thread ever blocks on the link.
//
// Each batch of queued commands is served as: every SET first, in arrival order; then one
// exchange per distinct GET code, whose reply goes to every waiter of that code.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "core/error.hpp"
#include "msp/daemon/command.hpp"
#include "msp/transmitters/tcp.hpp"

namespace zuv::msp {

namespace daemon {
class CommandQueue;
}

struct TcpTransport {
    std::string address;  // "ip:port" or "[ip6]:port"
};
struct SerialTransport {
    std::string port;
    std::uint32_t baud = 0;
};
using TransportConfig = std::variant<TcpTransport, SerialTransport>;

struct DaemonOptions {
    std::chrono::milliseconds init_wait{15000};       // for the transmitter to be created
    std::chrono::milliseconds reply_deadline{5000};   // for a GET's reply, from its queueing
    std::size_t queue_capacity = 100;
    transmitters::TcpTimings tcp;
};

// A failure of the path to the daemon (not of the exchange: that comes as a Reply with success
// false). The kind tells which status a caller reports.
enum class LinkErrorKind { internal, deadline_exceeded };
struct LinkError {
    LinkErrorKind kind;
    std::string message;
};

enum class SetCompletion {
    queued,   // the call returns once the command is queued
    written,  // the call returns once the daemon has written the frame (or failed to)
};

// The sending side of the daemon's command queue. Cheap to copy; the daemon thread ends once every
// copy (and the Daemon handle) is gone or the daemon is stopped.
class DaemonClient {
public:
    // Queues a GET and awaits its Reply, at most the reply deadline from the moment it is queued.
    boost::asio::awaitable<std::expected<Reply, LinkError>> get(std::uint16_t code, codec::Bytes payload = {}) const;
    // Queues a SET. With SetCompletion::written it also awaits the write (within the reply
    // deadline) and reports a failed write as an internal error with the write's text.
    boost::asio::awaitable<std::expected<void, LinkError>> set(std::uint16_t code, codec::Bytes payload,
                                                               SetCompletion completion = SetCompletion::queued) const;

private:
    friend class Daemon;
    struct Token;
    DaemonClient(std::shared_ptr<daemon::CommandQueue> queue, std::chrono::milliseconds reply_deadline);
    static boost::asio::awaitable<std::expected<Reply, LinkError>> get_from(DaemonClient self, std::uint16_t code,
                                                                            codec::Bytes payload);
    static boost::asio::awaitable<std::expected<void, LinkError>> set_from(DaemonClient self, std::uint16_t code,
                                                                           codec::Bytes payload, SetCompletion completion);

    std::shared_ptr<daemon::CommandQueue> queue_;
    std::shared_ptr<Token> token_;
    std::chrono::milliseconds reply_deadline_{};
};

// Note for callers: pass named values to these coroutines rather than temporaries built inside
// the co_await expression (`co_await Daemon::start(TcpTransport{a})`); g++ 12 destroys such
// temporaries twice.
class Daemon {
public:
    // Starts the thread and awaits its transmitter (at most options.init_wait). Fails with the
    // transmitter's error or "Timeout waiting for transmitter initialization". However it ends,
    // dropped at its wait included, a thread that is not handed over is stopped and joined.
    static boost::asio::awaitable<core::Result<Daemon>> start(TransportConfig transport, DaemonOptions options = {});

    Daemon(Daemon&&) noexcept;
    Daemon& operator=(Daemon&&) noexcept;
    // Without stop(): releases this handle's sender and leaves the thread to end on its own.
    ~Daemon();

    DaemonClient client() const { return *client_; }

    // Stops the thread: queued GETs are answered "daemon останавливается", queued SETs dropped,
    // and later commands fail at once. Returns once the thread has ended.
    boost::asio::awaitable<void> stop();
    // The same, blocking until the thread has ended: for an owner that is being torn down and can
    // no longer await stop(). Does nothing once stopped.
    void stop_and_join();

    struct Shared;  // what the handle and the thread share; defined where the daemon is

private:
    Daemon(DaemonClient client, std::shared_ptr<Shared> shared, std::thread thread);
    void request_stop();

    std::optional<DaemonClient> client_;  // released by stop()
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace zuv::msp
