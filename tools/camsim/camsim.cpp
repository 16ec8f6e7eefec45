/*
 * Runs a WebSocket camera emulator for tests on its own thread and io_context. It accepts TCP
 * connections and records each handshake. Depending on the test's setting it answers with an
 * upgrade, a wrong accept key, an HTTP status or silence. After an upgrade it streams the
 * configured frames to the newest connection and records what it receives. Tests call the public
 * methods from their own thread; settings and the Record are shared under one mutex, and every
 * change to the Record wakes wait_until. Commands aimed at the connection are posted to the
 * emulator's thread and act on the current connection only, doing nothing when it is gone.
 */
#include "camsim/camsim.hpp"

#include "sim_common/listen.hpp"
#include "websocket/client/frame.hpp"
#include "websocket/client/handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#ifndef ZUV_CAMSIM_FRAMES_DIR
#define ZUV_CAMSIM_FRAMES_DIR ""
#endif

namespace zuv::camsim {

namespace asio = boost::asio;
namespace ws = websocket::client;
using asio::ip::tcp;

namespace {

// ASCII-only lowercasing, independent of the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of a header in a request head, looked up without regard to case.
std::string header_value(std::string_view head, std::string_view name) {
    std::string lower_head(head);
    std::ranges::transform(lower_head, lower_head.begin(), lower);
    std::string needle = "\r\n";
    for (char c : name) needle.push_back(lower(c));
    needle.push_back(':');
    const auto at = lower_head.find(needle);
    if (at == std::string::npos) return {};
    auto start = at + needle.size();
    // The position found in the lowercased copy is used on the original head, which has the same
    // length, so the value keeps its case; with no CRLF after it, end is npos and the rest of the
    // head is taken.
    auto end = head.find("\r\n", start);
    std::string_view value = head.substr(start, end - start);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return std::string(value);
}

// Reason phrase for the status line; any status not listed here is sent with "Other".
std::string_view reason(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Other";
    }
}

}  // namespace

// Reads every .jpg file of the directory as raw bytes; an empty dir argument selects the
// build-time folder.
std::vector<std::string> load_frames(const std::string& dir) {
    namespace fs = std::filesystem;
    const fs::path folder = dir.empty() ? fs::path(ZUV_CAMSIM_FRAMES_DIR) : fs::path(dir);
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code form yields no entries instead of throwing when the folder cannot be opened,
    // so a missing folder gives an empty vector.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".jpg") files.push_back(entry.path());
    }
    // Path order is lexicographic, which is why the tests see 64x48 after 640x480.
    std::ranges::sort(files);
    std::vector<std::string> frames;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        frames.push_back(bytes.str());
    }
    return frames;
}

// One accepted connection after its upgrade.
struct Peer {
    explicit Peer(ws::Session s, int fd_copy, int number) : session(std::move(s)), fd(fd_copy), id(number) {}
    // The duplicated descriptor is owned here and closed when the last shared_ptr to the peer goes
    // away.
    ~Peer() { ::close(fd); }
    ws::Session session;
    int fd;  // a second descriptor of the socket, for ending it the rough ways
    int id;
    // Set by freeze: frame streaming stops for this peer while the connection stays open.
    bool frozen = false;
    // Set when the peer is replaced by a newer one, when its reading ends, or on wind-down;
    // stream_frames and with_current then stop using it.
    bool gone = false;
    // Cancels the read_messages task, which is bound to this signal's slot.
    asio::cancellation_signal stop_reading;
};

// Held by CameraSim and by every coroutine through shared_ptr, so it outlives the CameraSim object
// until all tasks have ended.
struct CameraSim::State : std::enable_shared_from_this<CameraSim::State> {
    explicit State(Options o) : options(std::move(o)), acceptor(io) {}

    Options options;
    asio::io_context io;
    // Keeps io.run() from returning while idle; the destructor resets it so the thread can finish
    // once every task has ended.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
    tcp::acceptor acceptor;
    tcp::endpoint endpoint;
    std::thread thread;
    // Set by the thread once io.run() returns, letting the destructor wait with a bound.
    std::promise<void> drained;

    // Guards rec, keep, answer, status and streaming, which both the test's thread and the
    // emulator's thread touch.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Record rec;
    bool keep = true;
    Answer answer = Answer::upgrade;
    int status = 403;
    bool streaming = true;

    // Used on the emulator's thread only.
    std::shared_ptr<Peer> current;
    std::vector<std::weak_ptr<Peer>> peers;
    std::vector<tcp::socket> held;

    // Ends every task of the emulator, so that its thread runs out of work.
    void wind_down() {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        held.clear();
        current.reset();
        for (auto& weak : peers) {
            if (auto peer = weak.lock()) {
                peer->gone = true;
                peer->stop_reading.emit(asio::cancellation_type::terminal);
                ::shutdown(peer->fd, SHUT_RDWR);
            }
        }
        peers.clear();
    }

    // Binds and listens on endpoint, then stores the real local endpoint, so a port of 0 becomes
    // the port actually chosen, before starting accept_loop; on failure the acceptor is closed and
    // no loop starts.
    boost::system::error_code listen() {
        auto ec = sim_common::listen_on(acceptor, endpoint);
        if (ec) return ec;
        endpoint = acceptor.local_endpoint(ec);
        if (ec) {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            return ec;
        }
        asio::co_spawn(io, accept_loop(shared_from_this()), asio::detached);
        return ec;
    }

    template <typename F>
    void update(F&& f) {
        {
            std::lock_guard lock(mutex);
            f(rec);
        }
        // Notifying after the lock is released wakes wait_until after every change to the Record.
        changed.notify_all();
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<State> self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor.async_accept(asio::make_strand(self->io), asio::as_tuple(asio::use_awaitable));
            // operation_aborted or a closed acceptor means stop_listening or wind_down closed it;
            // any other accept error just retries.
            if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
            if (ec) continue;
            int number = 0;
            self->update([&](Record& r) {
                // Connection numbers start at 1 and count every accept even while keep is false,
                // so they stay unique.
                number = ++r.connections;
                if (self->keep) r.events.push_back(fmt::format("open {}", number));
            });
            if (self->options.on_connection) self->options.on_connection(number, true);
            asio::co_spawn(self->io, serve(self, std::move(socket), number), asio::detached);
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<State> self, tcp::socket socket, int number) {
        std::string head;
        // The head is capped at 65536 bytes; the read may also take bytes past the blank line,
        // which are handed to the session below.
        auto [ec, size] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head, 65536), "\r\n\r\n",
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec) {  // a client gone before its handshake: its reading has ended too
            self->update([&](Record& r) {
                ++r.sessions_ended;
                if (self->keep) r.events.push_back(fmt::format("end {}", number));
            });
            co_return;
        }
        const std::string request = head.substr(0, size);
        // The answer is the one in force when the handshake is recorded, so a test that changes it
        // after seeing handshake N changes the answers from N + 1 on.
        Answer answer;
        int status;
        self->update([&](Record& r) {
            if (self->keep) {
                r.handshakes.push_back(request);
                r.handshake_times.push_back(Clock::now());
            }
            answer = self->answer;
            status = self->status;
        });
        // Silence keeps the socket open and unanswered by moving it into held, until wind_down
        // clears it.
        if (answer == Answer::silence) {
            self->held.push_back(std::move(socket));
            co_return;
        }
        if (answer == Answer::status) {
            // For example, a status of 503 gives "HTTP/1.1 503 Service Unavailable", after which
            // both directions are shut down.
            const auto reply = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, reason(status));
            co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
        const std::string key = header_value(request, "Sec-WebSocket-Key");
        // wrong_key derives the accept value from the key plus "x", so the client's check of
        // Sec-WebSocket-Accept does not match.
        const std::string accept = answer == Answer::wrong_key ? ws::accept_key(key + "x") : ws::accept_key(key);
        const auto reply = fmt::format(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
            accept);
        // Written at once, not awaited: the camera's own thread makes the connection current before
        // it runs anything else, so a command given once the client has its 101 (a close, a frame)
        // always finds this connection.
        boost::system::error_code wec;
        asio::write(socket, asio::buffer(reply), wec);
        if (wec) co_return;

        // The duplicate lets end_tcp, reset and wind_down act on the socket after it has moved
        // into the session.
        const int fd = ::dup(socket.native_handle());
        ws::Settings settings;
        // 64u << 20 is 64 MiB, used as the limit for a whole message and for a single frame.
        settings.max_message = settings.max_frame = 64u << 20;
        auto peer = std::make_shared<Peer>(ws::open_session(std::move(socket), ws::Role::server, settings, head.substr(size)),
                                           fd, number);
        // Only the newest connection is current; marking the previous one gone stops its frame
        // stream and makes later commands skip it.
        if (self->current) self->current->gone = true;
        self->current = peer;
        // Expired entries are pruned here so peers does not grow with every connection.
        std::erase_if(self->peers, [](const auto& w) { return w.expired(); });
        self->peers.push_back(peer);
        asio::co_spawn(self->io, read_messages(self, peer),
                       asio::bind_cancellation_slot(peer->stop_reading.slot(), asio::detached));
        asio::co_spawn(self->io, stream_frames(self, peer), asio::detached);
    }

    static asio::awaitable<void> read_messages(std::shared_ptr<State> self, std::shared_ptr<Peer> peer) {
        for (;;) {
            auto item = co_await peer->session.stream.next();
            // Stops on end of stream or on an error item.
            if (!item || !*item) break;
            Received got{(*item)->kind, std::move((*item)->payload), Clock::now(), peer->id};
            if (self->options.on_received) self->options.on_received(got);
            const bool closing = got.kind == ws::MessageKind::close;
            self->update([&](Record& r) {
                if (self->keep) r.received.push_back(std::move(got));
            });
            // The close exchange is complete (the stream answered it when it was the peer's):
            // the server ends TCP.
            if (closing) {
                ::shutdown(peer->fd, SHUT_RDWR);
                break;
            }
        }
        // Marking gone here stops stream_frames for this peer at its next tick.
        peer->gone = true;
        self->update([&](Record& r) {
            ++r.sessions_ended;
            if (self->keep) r.events.push_back(fmt::format("end {}", peer->id));
        });
        if (self->options.on_connection) self->options.on_connection(peer->id, false);
    }

    // Sends frames in a cycle, one per interval; with three frames the sends go 0, 1, 2, 0. Ticks
    // where streaming is off, the peer is frozen or there are no frames skip without advancing
    // next, so streaming resumes where it left off.
    static asio::awaitable<void> stream_frames(std::shared_ptr<State> self, std::shared_ptr<Peer> peer) {
        asio::steady_timer timer(self->io);
        std::size_t next = 0;
        while (!peer->gone) {
            timer.expires_after(self->options.interval);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            bool on;
            {
                std::lock_guard lock(self->mutex);
                on = self->streaming;
            }
            if (peer->gone || peer->frozen || !on || self->options.frames.empty()) continue;
            auto frame = self->options.frames[next++ % self->options.frames.size()];
            // A failed send ends this streaming task.
            if (!co_await peer->session.sink.send_binary(std::move(frame))) co_return;
        }
    }

    // Runs `f` with the current connection on the emulator's thread.
    template <typename F>
    void with_current(F f) {
        asio::co_spawn(
            io,
            [self = shared_from_this(), f = std::move(f)]() mutable -> asio::awaitable<void> {
                // current is read on the emulator's thread, so it sees the peer that serve set up;
                // nothing runs if there is none or it is gone.
                if (auto peer = self->current; peer && !peer->gone) co_await f(peer);
            },
            asio::detached);
    }
};

// Parsing the host and binding happen on the caller's thread before the emulator's thread starts.
// An IPv6 host is shown in brackets in the error, for example "cannot listen on [::1]:8080: ...".
CameraSim::CameraSim(Options options) : state_(std::make_shared<State>(std::move(options))) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(state_->options.host, ec);
    state_->endpoint = tcp::endpoint(address, state_->options.port);
    if (!ec) ec = state_->listen();
    if (ec) {
        const auto& host = state_->options.host;
        const auto shown = host.find(':') == std::string::npos ? host : fmt::format("[{}]", host);
        throw std::runtime_error(fmt::format("cannot listen on {}:{}: {}", shown, state_->options.port, ec.message()));
    }
    // The thread holds its own copy of the state pointer, so the state lives until the thread
    // ends.
    state_->thread = std::thread([state = state_] {
        state->io.run();
        state->drained.set_value();
    });
}

CameraSim::~CameraSim() {
    // The tasks hold the state; they must all end before it can go. Should one hang, stopping the
    // loop leaves it behind rather than the test.
    asio::post(state_->io, [state = state_] { state->wind_down(); });
    // Dropping the work guard lets io.run() return once wind_down has ended every task.
    state_->work.reset();
    // After five seconds the loop is stopped instead, leaving any hung task behind so join cannot
    // block forever.
    if (state_->drained.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) state_->io.stop();
    state_->thread.join();
}

std::uint16_t CameraSim::port() const { return state_->endpoint.port(); }

std::string CameraSim::url(const std::string& path) const {
    const auto address = state_->endpoint.address();
    if (address.is_v6()) return fmt::format("ws://[{}]:{}{}", address.to_string(), port(), path);
    return fmt::format("ws://{}:{}{}", address.to_string(), port(), path);
}

// Takes effect from the next handshake recorded, since serve reads both values under the same
// mutex.
void CameraSim::answer_with(Answer answer, int status) {
    std::lock_guard lock(state_->mutex);
    state_->answer = answer;
    state_->status = status;
}

// Read by stream_frames at every tick, so turning it off pauses the stream of every connection.
void CameraSim::set_streaming(bool on) {
    std::lock_guard lock(state_->mutex);
    state_->streaming = on;
}

// Stops both streaming and reading for the current connection but leaves the socket open, so the
// client sees a peer that has gone quiet.
void CameraSim::freeze() {
    state_->with_current([](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
        peer->frozen = true;
        peer->stop_reading.emit(asio::cancellation_type::terminal);
        co_return;
    });
}

void CameraSim::send(ws::MessageKind kind, std::string payload) {
    state_->with_current([kind, payload = std::move(payload)](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
        const auto& sink = peer->session.sink;
        // The captured payload is const inside the coroutine, so it is copied before being moved
        // into the sink.
        std::string bytes = payload;
        switch (kind) {
            case ws::MessageKind::text: (void)co_await sink.send_text(std::move(bytes)); break;
            case ws::MessageKind::binary: (void)co_await sink.send_binary(std::move(bytes)); break;
            case ws::MessageKind::ping: (void)co_await sink.send_ping(std::move(bytes)); break;
            case ws::MessageKind::pong: {
                std::string frame;
                ws::append_frame(frame, ws::Opcode::pong, true, bytes);
                (void)co_await sink.send_raw(std::move(frame));
                break;
            }
            // A close always carries code 1000 and ignores the payload.
            case ws::MessageKind::close: (void)co_await sink.send_close(1000); break;
        }
    });
}

void CameraSim::send_fragmented(std::string payload, std::size_t pieces, bool ping_between) {
    std::string bytes;
    // Zero pieces is treated as one.
    pieces = std::max<std::size_t>(1, pieces);
    // step is the ceiling of size / pieces: 10 bytes in 3 pieces gives parts of 4, 4 and 2, while
    // 2 bytes in 3 pieces gives 1, 1 and an empty last frame, because the start is clamped to the
    // end.
    const std::size_t step = (payload.size() + pieces - 1) / pieces;
    for (std::size_t i = 0, at = 0; i < pieces; ++i, at += step) {
        const auto part = std::string_view(payload).substr(std::min(at, payload.size()), step);
        // The first frame is binary and the rest are continuations, with FIN only on the last;
        // with ping_between, a control ping sits between consecutive fragments.
        ws::append_frame(bytes, i == 0 ? ws::Opcode::binary : ws::Opcode::continuation, i + 1 == pieces, part);
        if (ping_between && i + 1 < pieces) ws::append_frame(bytes, ws::Opcode::ping, true, "between");
    }
    // All the frames go out as one raw write on the current connection.
    send_raw(std::move(bytes));
}

void CameraSim::send_raw(std::string bytes) {
    state_->with_current([bytes = std::move(bytes)](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
        std::string copy = bytes;
        (void)co_await peer->session.sink.send_raw(std::move(copy));
    });
}

void CameraSim::close(std::uint16_t code) {
    state_->with_current([code](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
        (void)co_await peer->session.sink.send_close(code);
    });
}

// Shuts down both directions for an orderly TCP end without a close frame.
void CameraSim::end_tcp() {
    state_->with_current([](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
        ::shutdown(peer->fd, SHUT_RDWR);
        co_return;
    });
}

void CameraSim::reset() {
    state_->with_current([](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
        // Disconnecting a connected TCP socket sends a reset instead of the orderly end.
        sockaddr unspec{};
        unspec.sa_family = AF_UNSPEC;
        (void)::connect(peer->fd, &unspec, sizeof unspec);
        co_return;
    });
}

// Blocks until the emulator's thread has closed the acceptor, so nothing is accepted after it
// returns; open connections are left as they are.
void CameraSim::stop_listening() {
    std::promise<void> done;
    asio::post(state_->io, [&] {
        boost::system::error_code ignored;
        state_->acceptor.close(ignored);
        done.set_value();
    });
    done.get_future().wait();
}

// Listens again on the stored endpoint, which after the first listen holds the actual port, so the
// URL stays the same; a bind failure is rethrown on the caller's thread.
void CameraSim::start_listening() {
    std::promise<boost::system::error_code> done;
    asio::post(state_->io, [&] { done.set_value(state_->listen()); });
    if (auto failed = done.get_future().get()) throw std::system_error(failed);
}

// While false, connection and session counts still rise, but handshakes, events and received
// messages are not stored.
void CameraSim::keep_record(bool keep) {
    std::lock_guard lock(state_->mutex);
    state_->keep = keep;
}

// Returns a copy taken under the lock, so the caller can read it while the emulator keeps changing
// rec.
Record CameraSim::record() const {
    std::lock_guard lock(state_->mutex);
    return state_->rec;
}

// Checks done first, then again after each update notification, until it holds or the timeout
// passes; returns the last result of done.
bool CameraSim::wait_until(const std::function<bool(const Record&)>& done, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return done(state_->rec); });
}

}  // namespace zuv::camsim
