/*
 * Runs the simulated flight controller: an io_context on its own thread accepts TCP connections
 * and serves pseudo-terminal masters, each by a coroutine that decodes MSP frames. For every
 * request the coroutine asks plan() what to write, then carries out the returned Plan of bytes and
 * timing. plan() works under mutex_: it records the frame, applies any script for its code and
 * queries the model. Other threads reach loop-owned state (sockets, pty slaves, listeners) only
 * through run_on_loop, while the counters they read sit under mutex_ and wake waiters through
 * changed_.
 */
#include "fcsim/sim.hpp"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <future>
#include <list>
#include <thread>

#include "msp/codec/decode.hpp"
#include "msp/codec/encode.hpp"
#include "msp/transmitters/socket_address.hpp"
#include "sim_common/listen.hpp"
#include "sim_common/loop.hpp"

namespace zuv::fcsim {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Tcp = asio::ip::tcp;

// One answer as the serving coroutine carries it out: empty bytes means nothing is written, and
// the delay is waited out even before a close.
struct FcSim::Plan {
    Bytes bytes;
    std::chrono::milliseconds delay{0};
    std::optional<std::size_t> split_at;
    std::chrono::milliseconds split_gap{0};
    bool close = false;
};

struct FcSim::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    sim_common::Listeners listeners{io};
    // Weak, so an entry lapses once its serving coroutine lets go of the socket; drop_connections
    // reaches only connections still alive.
    std::list<std::weak_ptr<Tcp::socket>> sockets;
    std::vector<int> pty_slaves;  // kept open so the master side never sees the port vanish
    std::thread thread;

    ~Impl() {
        stop();
        for (int fd : pty_slaves) ::close(fd);
    }

    void stop() {
        // Dropping the work guard lets run() return, io.stop() abandons anything still queued, and
        // join waits for the thread; a second call finds the thread no longer joinable.
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }

    // Runs `f` on the event loop's thread and waits for it.
    template <typename F>
    void run_on_loop(F f) {
        sim_common::run_on_loop(io, std::move(f));
    }
};

namespace {

// For example "rx v2 '<' code=100 flags=0 len=4", with " crc-error" appended for a damaged frame.
std::string describe(const Received& r) {
    std::string line = fmt::format("rx v{} '{}' code={} flags={} len={}", r.version, static_cast<char>(r.direction), r.code,
                                   r.flags, r.payload.size());
    if (r.crc_error) line += " crc-error";
    return line;
}

Received to_received(const msp::codec::MspFrame& f) {
    return Received{.code = f.code, .version = f.version, .flags = f.flags, .direction = f.direction, .crc_error = f.crc_error,
                    .payload = f.payload};
}

void append_frame(Bytes& out, std::uint8_t version, std::uint8_t direction, std::uint8_t flags, std::uint16_t code,
                  const Bytes& payload, bool jumbo) {
    // MSP v1 is used only when the request was v1 and the code fits a byte, so a v1 request for
    // code 300 is answered in v2. A v1 payload over 254 bytes, or a jumbo script, takes the jumbo
    // form.
    if (version == 1 && code < 256) {
        if (jumbo || payload.size() > 254) {
            msp::codec::append_v1_jumbo(out, direction, static_cast<std::uint8_t>(code), payload);
        } else {
            msp::codec::append_v1(out, direction, static_cast<std::uint8_t>(code), payload);
        }
        return;
    }
    (void)msp::codec::append_v2(out, direction, flags, code, payload);
}

template <typename Stream>
awaitable<void> serve_frames(FcSim& sim, std::shared_ptr<Stream> stream) {
    // The decoder lives as long as the connection, so a frame split across two reads is completed
    // by the second one.
    msp::codec::MspDecoder decoder;
    std::vector<msp::codec::MspFrame> frames;
    std::array<std::uint8_t, 4096> buffer;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer), asio::as_tuple(use_awaitable));
        if (ec) co_return;
        frames.clear();
        decoder.feed(std::span(buffer.data(), n), frames);
        for (const auto& frame : frames) {
            // Only requests are answered; other directions are dropped before plan() and so are
            // never recorded.
            if (frame.direction != msp::codec::dir_request) continue;
            FcSim::Plan plan = sim.plan(to_received(frame));
            // Frames are handled one at a time in arrival order, so a delay on one request also
            // holds back every later frame on this connection.
            if (plan.delay.count() > 0) {
                timer.expires_after(plan.delay);
                co_await timer.async_wait(asio::as_tuple(use_awaitable));
            }
            if (plan.close) {
                boost::system::error_code ignored;
                stream->close(ignored);
                co_return;
            }
            if (plan.bytes.empty()) continue;
            std::span<const std::uint8_t> out(plan.bytes);
            // Splits only when split_at is short of the answer: split=3 on a 10-byte answer writes
            // 3 bytes, waits split_gap, then writes 7, while split=20 writes all 10 at once.
            if (plan.split_at && *plan.split_at < out.size()) {
                auto [e1, w1] = co_await asio::async_write(*stream, asio::buffer(out.data(), *plan.split_at), asio::as_tuple(use_awaitable));
                if (e1) co_return;
                out = out.subspan(*plan.split_at);
                timer.expires_after(plan.split_gap);
                co_await timer.async_wait(asio::as_tuple(use_awaitable));
            }
            auto [e2, w2] = co_await asio::async_write(*stream, asio::buffer(out.data(), out.size()), asio::as_tuple(use_awaitable));
            if (e2) co_return;
        }
    }
}

template <typename Stream>
awaitable<void> serve(FcSim& sim, std::shared_ptr<Stream> stream) {
    // connection_ended runs however serve_frames returns, so ended() counts peer hang-ups, failed
    // writes, scripted closes and dropped connections alike.
    co_await serve_frames(sim, stream);
    sim.connection_ended();
}

}  // namespace

FcSim::FcSim() : FcSim(Options{}) {}

FcSim::FcSim(Options options) : options_(std::move(options)), model_(options_.board_identifier), impl_(std::make_unique<Impl>()) {
    // The thread captures the raw Impl, which outlives it because the destructor stops and joins
    // the thread before releasing impl_.
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// The loop ends before the state it works on goes: a connection accepted meanwhile still finds it.
FcSim::~FcSim() {
    impl_->stop();
    impl_.reset();
}

FcSim::Plan FcSim::plan(const Received& request) {
    std::lock_guard lock(mutex_);
    // Every decoded request counts, damaged ones included, and received_count_ grows even while
    // frames are not kept.
    ++received_count_;
    if (keep_received_) received_.push_back(request);
    changed_.notify_all();
    if (options_.trace) options_.trace(describe(request));
    if (request.crc_error) return {};  // a damaged request is ignored, as the firmware does

    Behaviour b;
    if (auto it = scripts_.find(request.code); it != scripts_.end()) {
        b = it->second;
        // A positive times counts down, and the script is erased when it reaches zero: with
        // times=2 the third request gets the model's answer. A times of zero or below never counts
        // down, so the script stays.
        if (it->second.times > 0 && --it->second.times == 0) scripts_.erase(it);
    }
    Plan plan{.delay = b.delay, .split_at = b.split_at, .split_gap = b.split_gap, .close = b.close};
    // close and silent leave bytes empty, so nothing is written and the model is not consulted.
    if (b.close || b.silent) return plan;

    // Only an MSP v2 request carries the no-reply flag. Such a command goes to the model and is
    // answered only under a scripted answer, with the scripted payload or an empty one.
    const bool no_reply = request.version == 2 && (request.flags & msp::codec::flag_no_reply) != 0;
    bool error = b.error;
    std::optional<Bytes> payload;
    if (no_reply) {
        model_.command(request.code, request.payload);
        if (!b.answer_command) return plan;
        payload = b.payload.value_or(Bytes{});
    } else if (b.payload) {
        payload = b.payload;
    } else if (error) {
        payload = Bytes{};  // the firmware's answer to a code it lacks: the error mark, no payload
    } else if (auto value = model_.read(request.code, request.payload)) {
        payload = std::move(value);
    } else {
        // A command sent as a request is carried out and acknowledged with an empty reply; an
        // unknown code gets the error direction.
        error = error || !model_.command(request.code, request.payload);
        payload = Bytes{};
    }

    plan.bytes = b.prefix;
    if (b.echo) append_frame(plan.bytes, request.version, msp::codec::dir_request, request.flags, request.code, request.payload, false);
    const std::uint8_t direction = error ? msp::codec::dir_error : msp::codec::dir_reply;
    // The reply goes after any prefix and echo, carries flags 0, and uses the scripted code if one
    // is set.
    append_frame(plan.bytes, request.version, direction, 0, b.reply_code.value_or(request.code), *payload, b.jumbo);
    // The frame just appended ends with its checksum byte, so flipping all its bits (0x3A becomes
    // 0xC5) spoils the checksum and leaves the length as it was.
    if (b.corrupt) plan.bytes.back() ^= 0xFF;
    return plan;
}

core::Result<std::uint16_t> FcSim::listen_tcp(std::string_view address) {
    auto parsed = msp::transmitters::parse_socket_address(address);
    if (!parsed) return std::unexpected(parsed.error());
    Tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), parsed->get(), parsed->length);
    endpoint.resize(parsed->length);
    return impl_->listeners.listen(endpoint, address, [this](std::shared_ptr<Tcp::acceptor> acceptor) {
        asio::co_spawn(impl_->io, [this, acceptor]() -> awaitable<void> {
            for (;;) {
                auto [err, socket] = co_await acceptor->async_accept(asio::as_tuple(use_awaitable));
                // An error, such as the acceptor being closed by stop_listening, ends this accept
                // loop.
                if (err) co_return;
                socket.set_option(Tcp::no_delay(true), err);
                auto shared = std::make_shared<Tcp::socket>(std::move(socket));
                impl_->sockets.remove_if([](const auto& w) { return w.expired(); });
                impl_->sockets.push_back(shared);
                {
                    std::lock_guard lock(mutex_);
                    ++accepted_;
                    changed_.notify_all();
                }
                asio::co_spawn(impl_->io, serve(*this, shared), asio::detached);
            }
        }, asio::detached);
    });
}

void FcSim::stop_listening() { impl_->listeners.close_all(); }

core::Result<std::string> FcSim::open_pty() {
    int master = -1, slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return core::fail(fmt::format("openpty: {}", std::strerror(errno)));
    // Raw mode on the slave side stops the line discipline from echoing or translating bytes, so
    // frames pass unaltered; close-on-exec keeps both ends out of child processes.
    termios tty{};
    ::tcgetattr(slave, &tty);
    ::cfmakeraw(&tty);
    ::tcsetattr(slave, TCSANOW, &tty);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Capturing by reference works because run_on_loop waits for the step. The slave stays open in
    // pty_slaves until Impl goes, and the master belongs to the stream descriptor.
    impl_->run_on_loop([&] {
        impl_->pty_slaves.push_back(slave);
        auto stream = std::make_shared<asio::posix::stream_descriptor>(impl_->io, master);
        asio::co_spawn(impl_->io, serve(*this, stream), asio::detached);
    });
    return std::string(name);
}

void FcSim::script(std::uint16_t code, Behaviour behaviour) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier script for the code, along with its remaining times.
    scripts_[code] = std::move(behaviour);
}

core::Result<void> FcSim::script(std::string_view text) {
    auto parsed = parse_script(text);
    if (!parsed) return std::unexpected(parsed.error());
    script(parsed->first, std::move(parsed->second));
    return {};
}

void FcSim::clear_scripts() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
}

std::vector<Received> FcSim::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t FcSim::received_count() const {
    std::lock_guard lock(mutex_);
    return received_count_;
}

void FcSim::clear_received() {
    std::lock_guard lock(mutex_);
    received_.clear();
    // Resetting the count as well makes a later wait_received count frames from this point.
    received_count_ = 0;
}

void FcSim::keep_received(bool keep) {
    std::lock_guard lock(mutex_);
    keep_received_ = keep;
}

bool FcSim::wait_received(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // All three waits share changed_, and the predicate is rechecked under the lock on each wake,
    // so a notification for another counter just returns to waiting.
    return changed_.wait_for(lock, timeout, [&] { return received_count_ >= count; });
}

std::size_t FcSim::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

bool FcSim::wait_accepted(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

void FcSim::connection_ended() {
    std::lock_guard lock(mutex_);
    ++ended_;
    changed_.notify_all();
}

std::size_t FcSim::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool FcSim::wait_ended(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_ >= count; });
}

void FcSim::drop_connections() {
    // Each live socket is shut down and closed on the loop; its coroutine's pending read then
    // fails, and the connection counts in ended().
    impl_->run_on_loop([&] {
        for (auto& w : impl_->sockets) {
            if (auto s = w.lock()) {
                boost::system::error_code ignored;
                s->shutdown(Tcp::socket::shutdown_both, ignored);
                s->close(ignored);
            }
        }
        impl_->sockets.clear();
    });
}

void FcSim::set_addon_bus(std::shared_ptr<AddonBus> bus) {
    std::lock_guard lock(mutex_);
    // Takes mutex_ because plan() uses the model under the same lock from the loop thread.
    model_.set_addon_bus(std::move(bus));
}

}  // namespace zuv::fcsim
