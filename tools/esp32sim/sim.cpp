/*
 * Runs the simulated ESP32 pin board as a TCP server on a private asio io_context, driven by a
 * thread of its own. Each accepted connection gets a read coroutine that cuts the byte stream into
 * 4-byte requests and queues them, and an answer coroutine that takes them in order, picks a
 * matching scripted Behaviour and writes a 3-byte reply. The coroutines change the state shared
 * with the public methods through locked, which holds owner.mutex_ and notifies owner.changed_ so
 * that waiters re-check.
 */
#include "esp32sim/sim.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <future>
#include <list>
#include <optional>
#include <thread>

#include "gpio/transport/connect.hpp"
#include "sim_common/listen.hpp"
#include "sim_common/loop.hpp"

namespace zuv::esp32sim {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A request is op, pin index, then a 16-bit value low byte first; the reply is status, then the
// value low byte first.
constexpr std::size_t kRequestSize = 4;
constexpr std::size_t kQueueLimit = 1024;  // requests a connection may have waiting

// Shared by its read and answer coroutines, and held only weakly by Impl::connections. ended makes
// end run once.
struct Connection {
    Connection(std::size_t n, tcp::socket s) : id(n), socket(std::move(s)), queue(socket.get_executor(), kQueueLimit) {}
    std::size_t id;
    tcp::socket socket;
    asio::experimental::channel<void(error_code, std::uint32_t, Bytes)> queue;
    std::size_t owed = 0;  // received whole, not yet settled
    bool ended = false;
};

}  // namespace

struct Esp32Sim::Impl {
    // The work guard keeps io.run from returning while there is no work. The destructor body
    // releases it, stops the loop and joins the thread before any member is destroyed, so no
    // handler runs against a dying Impl.
    Impl(Esp32Sim& o, Options opts) : owner(o), options(std::move(opts)), work(io.get_executor()), thread([this] { io.run(); }) {}
    ~Impl() {
        work.reset();
        io.stop();
        thread.join();
    }

    template <class F>
    void run_on_loop(F f) {
        sim_common::run_on_loop(io, std::move(f));
    }

    // State shared with the public side, under owner.mutex_.
    template <class F>
    auto locked(F f) {
        // lock is declared before notify, so at return notify's deleter runs first: notify_all is
        // called after f's result exists and while the mutex is still held.
        std::lock_guard lock(owner.mutex_);
        auto guard = [this](void*) { owner.changed_.notify_all(); };
        std::unique_ptr<void, decltype(guard)> notify(this, guard);
        return f();
    }

    void accept_loop(std::shared_ptr<tcp::acceptor> acceptor);
    awaitable<void> read_loop(std::shared_ptr<Connection> c);
    awaitable<void> answer_loop(std::shared_ptr<Connection> c);
    awaitable<bool> answer(const std::shared_ptr<Connection>& c, const Bytes& request, const Behaviour& b);
    std::optional<Behaviour> behaviour_for(Script::When when, std::uint32_t number);
    void settle(Connection& c);
    void end(Connection& c);
    void close_all();

    Esp32Sim& owner;
    const Options options;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    sim_common::Listeners listeners{io};
    std::list<std::weak_ptr<Connection>> connections;         // loop only
    std::size_t next_connection = 0;                          // loop only

    // Under owner.mutex_:
    std::array<std::uint16_t, kPins> pins{};
    std::vector<Script> scripts;
    std::vector<Chunk> chunks;
    std::vector<SeenRequest> requests;
    std::uint32_t request_count = 0;
    bool keep_received = true;
    std::size_t outstanding = 0;
    std::size_t max_outstanding = 0;
    std::size_t replies = 0;
    std::size_t accepted = 0;
    std::size_t ended = 0;

    std::thread thread;  // last: starts once everything above exists
};

// The first script in insertion order with this trigger wins, and a copy of its behaviour is
// returned. A positive times counts down and the script is erased at zero; a negative one never
// is.
std::optional<Behaviour> Esp32Sim::Impl::behaviour_for(Script::When when, std::uint32_t number) {
    return locked([&]() -> std::optional<Behaviour> {
        for (auto it = scripts.begin(); it != scripts.end(); ++it) {
            if (it->when != when || it->number != number) continue;
            Behaviour b = it->behaviour;
            if (it->times > 0 && --it->times == 0) scripts.erase(it);
            return b;
        }
        return std::nullopt;
    });
}

// The owed check means a request that end has already written off is not subtracted again.
void Esp32Sim::Impl::settle(Connection& c) {
    if (c.owed == 0) return;
    --c.owed;
    locked([&] { --outstanding; });
}

// Whatever this connection still owes is taken out of outstanding, so outstanding counts only the
// requests of live connections. ended is counted once per connection.
void Esp32Sim::Impl::end(Connection& c) {
    if (c.ended) return;
    c.ended = true;
    error_code ignored;
    c.socket.close(ignored);
    c.queue.close();
    const auto owed = std::exchange(c.owed, 0);
    locked([&] {
        outstanding -= owed;
        ++ended;
    });
}

// Each ended connection's coroutines find the socket or queue closed and stop.
void Esp32Sim::Impl::close_all() {
    for (auto& weak : connections) {
        if (auto c = weak.lock()) end(*c);
    }
    connections.clear();
}

void Esp32Sim::Impl::accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    asio::co_spawn(
        io,
        [this, acceptor]() -> awaitable<void> {
            for (;;) {
                auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(use_awaitable));
                // An accept error, for example from an acceptor closed by stop_listening, ends the
                // loop.
                if (ec) co_return;
                socket.set_option(tcp::no_delay(true), ec);
                auto c = std::make_shared<Connection>(++next_connection, std::move(socket));
                locked([&] { ++accepted; });
                // Only close_after of an accept script has an effect: the connection is counted as
                // both accepted and ended, and its bytes are never read.
                const auto on_accept = behaviour_for(Script::When::accept, 0);
                if (on_accept && on_accept->close_after) {
                    end(*c);
                    continue;
                }
                // Expired entries are pruned on each accept, so the list does not grow with
                // finished connections.
                connections.remove_if([](const auto& w) { return w.expired(); });
                connections.push_back(c);
                asio::co_spawn(io, read_loop(c), asio::detached);
                asio::co_spawn(io, answer_loop(c), asio::detached);
            }
        },
        asio::detached);
}

awaitable<void> Esp32Sim::Impl::read_loop(std::shared_ptr<Connection> c) {
    std::array<std::uint8_t, 512> buf{};
    Bytes pending;
    for (;;) {
        auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        if (ec || c->ended) break;
        Bytes chunk(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        pending.insert(pending.end(), chunk.begin(), chunk.end());
        std::vector<std::pair<std::uint32_t, Bytes>> whole;
        // Requests are cut regardless of how TCP splits the bytes: a 3-byte chunk yields none, and
        // a 5-byte chunk after it yields two and leaves nothing pending.
        while (pending.size() >= kRequestSize) {
            whole.emplace_back(0, Bytes(pending.begin(), pending.begin() + kRequestSize));
            pending.erase(pending.begin(), pending.begin() + kRequestSize);
        }
        // Numbers are given under the lock, so they run over all connections in the order the loop
        // reads them. They advance even when nothing is kept.
        locked([&] {
            if (keep_received) chunks.push_back({c->id, std::move(chunk)});
            for (auto& [number, bytes] : whole) {
                number = ++request_count;
                if (keep_received) requests.push_back({c->id, number, bytes});
                ++outstanding;
                max_outstanding = std::max(max_outstanding, outstanding);
            }
        });
        for (auto& [number, bytes] : whole) {
            // Traced outside the lock.
            if (options.trace) {
                options.trace(fmt::format("connection {} request {}: {:02x} {:02x} {:02x} {:02x}", c->id, number,
                                          bytes[0], bytes[1], bytes[2], bytes[3]));
            }
            // Counted as owed before try_send, so a request the queue refuses, whether full at
            // kQueueLimit or closed, is settled at once and never answered.
            ++c->owed;
            if (!c->queue.try_send(error_code{}, number, std::move(bytes))) settle(*c);  // more than a board holds
        }
    }
    // Reached on EOF or a read error. end also closes the queue, which ends answer_loop's receive.
    end(*c);
}

// Answers one request at a time, in order. A request-number script is looked up before a pin
// script, and only the one found has its times consumed; with no script the reply is plain.
awaitable<void> Esp32Sim::Impl::answer_loop(std::shared_ptr<Connection> c) {
    for (;;) {
        auto [ec, number, request] = co_await c->queue.async_receive(asio::as_tuple(use_awaitable));
        if (ec) co_return;
        auto b = behaviour_for(Script::When::request, number);
        if (!b) b = behaviour_for(Script::When::pin, request[1]);
        const Behaviour chosen = b.value_or(Behaviour{});
        const bool keep = co_await answer(c, request, chosen);
        // Settled whatever the outcome, including a silent one.
        settle(*c);
        if (!keep) co_return;
    }
}

// Returns whether the connection should go on answering.
awaitable<bool> Esp32Sim::Impl::answer(const std::shared_ptr<Connection>& c, const Bytes& request, const Behaviour& b) {
    if (b.drop || b.stop) {
        // drop and stop close every connection, this one included.
        if (b.stop) listeners.close_all_on_loop();
        close_all();
        co_return false;
    }
    if (b.reset) {
        error_code ignored;
        // A zero linger makes the close abort with a reset instead of an orderly shutdown.
        c->socket.set_option(asio::socket_base::linger(true, 0), ignored);
        end(*c);
        co_return false;
    }
    if (b.delay.count() > 0) {
        asio::steady_timer t(io, b.delay);
        co_await t.async_wait(asio::as_tuple(use_awaitable));
    }
    // The connection may have ended during the delay. Silent leaves the request unanswered, but
    // the loop goes on.
    if (b.silent || c->ended) co_return !c->ended;

    // For example 01 05 34 12 writes 0x1234 to pin 5 and replies 00 34 12; 02 05 00 00 reads pin
    // 5. Any other op replies status 1, and an index past kPins replies status 2.
    const std::uint8_t op = request[0];
    const std::uint8_t index = request[1];
    const auto value = static_cast<std::uint16_t>(request[2] | (request[3] << 8));
    std::uint8_t status = 0;
    std::uint16_t answer_value = 0;
    locked([&] {
        if (op != 1 && op != 2) {
            status = 1;
        } else if (index >= kPins) {
            status = 2;
        } else if (b.status) {
            status = *b.status;  // a scripted failure: the pin stays as it was
        } else if (op == 1) {
            pins[index] = value;
            answer_value = value;
        } else {
            answer_value = pins[index];
        }
        // The scripted value replaces the answer even on a status 1 or 2 reply.
        if (b.value) answer_value = *b.value;
    });
    Bytes out{status, static_cast<std::uint8_t>(answer_value & 0xFF), static_cast<std::uint8_t>(answer_value >> 8)};
    out.insert(out.end(), b.extra.begin(), b.extra.end());
    // close=1 cuts the reply to its status byte; close=10 keeps all 3 bytes plus up to 7 extra.
    if (b.close_after) out.resize(std::min(out.size(), *b.close_after));

    std::size_t sent = 0;
    std::size_t segment = 0;
    // A 5-byte reply with segments {1, 2} is written as 1 byte, gap, 2 bytes, gap, then the
    // remaining 2.
    while (sent < out.size()) {  // at most one round per byte
        std::size_t n = out.size() - sent;
        if (segment < b.segments.size()) n = std::min(n, b.segments[segment]);
        if (segment > 0) {
            asio::steady_timer gap(io, b.gap);
            co_await gap.async_wait(asio::as_tuple(use_awaitable));
        }
        auto [ec, written] = co_await asio::async_write(c->socket, asio::buffer(out.data() + sent, n),
                                                        asio::as_tuple(use_awaitable));
        if (ec) co_return false;
        sent += written;
        ++segment;
    }
    // A truncated reply ends the connection and is not counted in replies.
    if (b.close_after) {
        end(*c);
        co_return false;
    }
    locked([&] { ++replies; });
    co_return true;
}

Esp32Sim::Esp32Sim() : Esp32Sim(Options{}) {}

Esp32Sim::Esp32Sim(Options options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

// Defaulted here, where Impl is complete, as the std::unique_ptr<Impl> member requires.
Esp32Sim::~Esp32Sim() = default;

core::Result<std::uint16_t> Esp32Sim::listen_tcp(std::string_view address) {
    auto target = gpio::transport::split_address(address);
    if (!target) return std::unexpected(target.error());
    error_code ec;
    const auto ip = asio::ip::make_address(target->host, ec);
    // Host names are not resolved: the host must be a literal IP address.
    if (ec) return core::fail(fmt::format("cannot listen on {}: not an IP address", address));
    const tcp::endpoint endpoint(ip, target->port);
    return impl_->listeners.listen(endpoint, address, [this](auto acceptor) { impl_->accept_loop(std::move(acceptor)); });
}

void Esp32Sim::stop_listening() { impl_->listeners.close_all(); }

void Esp32Sim::drop_connections() {
    // Handed to the loop thread, because connections belongs to it.
    impl_->run_on_loop([&] { impl_->close_all(); });
}

// Appended after the existing scripts, so an earlier script with the same trigger is matched
// first.
void Esp32Sim::script(Script s) {
    std::lock_guard lock(mutex_);
    impl_->scripts.push_back(std::move(s));
}

core::Result<void> Esp32Sim::script(std::string_view text) {
    auto s = parse_script(text);
    if (!s) return std::unexpected(s.error());
    script(std::move(*s));
    return {};
}

void Esp32Sim::clear_scripts() {
    std::lock_guard lock(mutex_);
    impl_->scripts.clear();
}

std::uint16_t Esp32Sim::pin(std::size_t index) const {
    std::lock_guard lock(mutex_);
    // at() throws std::out_of_range for an index of kPins or more.
    return impl_->pins.at(index);
}

void Esp32Sim::set_pin(std::size_t index, std::uint16_t value) {
    std::lock_guard lock(mutex_);
    impl_->pins.at(index) = value;
}

std::vector<Chunk> Esp32Sim::received() const {
    std::lock_guard lock(mutex_);
    return impl_->chunks;
}

// Concatenates in arrival order, and holds only chunks recorded while keep_received was on.
Bytes Esp32Sim::received_on(std::size_t connection) const {
    std::lock_guard lock(mutex_);
    Bytes all;
    for (const auto& chunk : impl_->chunks) {
        if (chunk.connection == connection) all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
    }
    return all;
}

std::vector<SeenRequest> Esp32Sim::requests() const {
    std::lock_guard lock(mutex_);
    return impl_->requests;
}

// Turning it off stops new records and keeps the old ones; request numbers and counters still
// advance.
void Esp32Sim::keep_received(bool keep) {
    std::lock_guard lock(mutex_);
    impl_->keep_received = keep;
}

std::size_t Esp32Sim::max_outstanding() const {
    std::lock_guard lock(mutex_);
    return impl_->max_outstanding;
}

std::size_t Esp32Sim::replies() const {
    std::lock_guard lock(mutex_);
    return impl_->replies;
}

std::size_t Esp32Sim::accepted() const {
    std::lock_guard lock(mutex_);
    return impl_->accepted;
}

std::size_t Esp32Sim::ended() const {
    std::lock_guard lock(mutex_);
    return impl_->ended;
}

// request_count advances even when requests are not kept, so this works with keep_received off.
bool Esp32Sim::wait_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return impl_->request_count >= count; }, timeout);
}

// Counts only replies written in full on a connection left open.
bool Esp32Sim::wait_replies(std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return impl_->replies >= count; }, timeout);
}

bool Esp32Sim::wait_accepted(std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return impl_->accepted >= count; }, timeout);
}

bool Esp32Sim::wait_ended(std::size_t count, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return impl_->ended >= count; }, timeout);
}

}  // namespace zuv::esp32sim
