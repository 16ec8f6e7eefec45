#include "core/shutdown_signal.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace zuv::core {
namespace {

struct ShutdownEvent {
    int signo;
    std::string_view name;
};

constexpr std::array<ShutdownEvent, 4> shutdown_events{{
    {SIGINT, "SIGINT"},
    {SIGQUIT, "ctrl-break"},
    {SIGHUP, "ctrl-close"},
    {SIGTERM, "SIGTERM"},
}};

// Tells the dispatcher thread to end; no signal has number 0.
constexpr unsigned char stop_byte = 0;

// Write end of the self-pipe, read by the signal handler. Created once and never closed, so a
// handler still running on another thread while ours are being removed never writes to a
// descriptor that has been reused.
volatile std::sig_atomic_t pipe_write_fd = -1;

extern "C" void on_shutdown_signal(int signo) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] const auto n = ::write(pipe_write_fd, &byte, 1);
    errno = saved;
}

[[noreturn]] void die(const char* what, int err) {
    std::fprintf(stderr, "не удалось подписаться на ctrl_break: %s: %s\n", what, std::strerror(err));
    std::abort();
}

class Hub {
public:
    static Hub& instance() {
        static Hub* hub = new Hub;  // lives as long as the process: handlers may run until exit
        return *hub;
    }

    std::uint64_t subscribe(ShutdownSubscription::Callback cb) {
        std::lock_guard life(lifecycle_);
        if (active_ == 0) start();
        ++active_;
        std::lock_guard subs(subscribers_lock_);
        const auto id = ++last_id_;
        subscribers_.emplace(id, std::move(cb));
        return id;
    }

    void unsubscribe(std::uint64_t id) {
        std::lock_guard life(lifecycle_);
        {
            std::lock_guard subs(subscribers_lock_);
            if (subscribers_.erase(id) == 0) return;
        }
        if (--active_ == 0) stop();
    }

private:
    Hub() = default;

    void start() {
        std::call_once(pipe_once_, [this] {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe", errno);
            // A full pipe drops the byte rather than blocking the handler; the pending bytes
            // already mean "stop".
            ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
            read_fd_ = fds[0];
            pipe_write_fd = fds[1];
        });
        try {
            dispatcher_ = std::thread([this] { dispatch(); });
        } catch (const std::system_error& e) {
            die("thread", e.code().value());
        }
        struct sigaction ours {};
        ours.sa_handler = on_shutdown_signal;
        ours.sa_flags = SA_RESTART;
        sigemptyset(&ours.sa_mask);
        for (std::size_t i = 0; i < shutdown_events.size(); ++i)
            if (::sigaction(shutdown_events[i].signo, &ours, &previous_[i]) != 0) die("sigaction", errno);
    }

    void stop() {
        for (std::size_t i = 0; i < shutdown_events.size(); ++i) ::sigaction(shutdown_events[i].signo, &previous_[i], nullptr);
        const auto byte = stop_byte;
        while (::write(pipe_write_fd, &byte, 1) < 0 && errno == EINTR) {
        }
        dispatcher_.join();
    }

    void dispatch() {
        std::array<unsigned char, 64> bytes{};
        for (;;) {
            const auto n = ::read(read_fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) {
                if (bytes[i] == stop_byte) return;
                const auto name = shutdown_event_name(bytes[i]);
                std::lock_guard subs(subscribers_lock_);
                for (const auto& [id, cb] : subscribers_) cb(name);
            }
        }
    }

    std::mutex lifecycle_;  // first subscription starts, last one stops
    std::size_t active_ = 0;
    std::array<struct sigaction, shutdown_events.size()> previous_{};
    std::thread dispatcher_;
    std::once_flag pipe_once_;
    int read_fd_ = -1;

    std::mutex subscribers_lock_;  // held while callbacks run, so a finished unsubscribe is final
    std::map<std::uint64_t, ShutdownSubscription::Callback> subscribers_;
    std::uint64_t last_id_ = 0;
};

}  // namespace

std::string_view shutdown_event_name(int signo) {
    for (const auto& e : shutdown_events)
        if (e.signo == signo) return e.name;
    return {};
}

ShutdownSubscription& ShutdownSubscription::operator=(ShutdownSubscription&& other) noexcept {
    if (this != &other) {
        reset();
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void ShutdownSubscription::reset() {
    if (id_ != 0) Hub::instance().unsubscribe(std::exchange(id_, 0));
}

ShutdownSubscription subscribe_shutdown(ShutdownSubscription::Callback on_event) {
    return ShutdownSubscription(Hub::instance().subscribe(std::move(on_event)));
}

}  // namespace zuv::core
