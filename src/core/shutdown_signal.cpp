#include "core/shutdown_signal.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace zuv::core {
namespace {

constexpr std::array<std::string_view, shutdown_signals.size()> event_names{"SIGINT", "ctrl-break", "ctrl-close", "SIGTERM"};

constexpr std::size_t not_ours = shutdown_signals.size();

constexpr std::size_t index_of(int signo) {
    for (std::size_t i = 0; i < shutdown_signals.size(); ++i)
        if (shutdown_signals[i] == signo) return i;
    return not_ours;
}

// What the signal handler reads: nothing but lock-free atomics and plain values written before
// the handler could see them.
static_assert(std::atomic<std::size_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free);

// Write end of the self-pipe. Created once and never closed, so a handler running on another
// thread never writes to a descriptor that has been reused.
volatile std::sig_atomic_t pipe_write_fd = -1;

std::atomic<std::size_t> live_subscriptions{0};

// An event as it goes through the self-pipe, written whole by one write (pipes never split a write
// this small). Events are numbered as they are raised, so that the dispatcher, however late it
// runs, hands each only to the subscriptions made before it was raised: a signal that stopped one
// service must not stop the next one started after it.
struct Event {
    std::uint64_t number;
    std::int32_t signo;
    std::int32_t unused;
};
static_assert(sizeof(Event) <= PIPE_BUF);
std::atomic<std::uint64_t> events_raised{0};

// The number the next event raised will get.
std::uint64_t next_event_number() { return events_raised.fetch_add(1) + 1; }

// Safe in a signal handler. A full pipe (thousands of events not yet handed on) drops the event
// rather than blocking the handler.
void raise_event(int signo, std::uint64_t number) {
    const Event event{number, signo, 0};
    [[maybe_unused]] const auto n = ::write(pipe_write_fd, &event, sizeof event);
}

std::array<std::atomic<bool>, shutdown_signals.size()> pass_on_while_subscribed{};

// The number of the last event whose signal the program's own handler has heard of while services
// ran: the program will hand it on to the service threads it runs (see handed_on_since).
std::atomic<std::uint64_t> last_heard_by_program{0};

// The handler ours replaced, per signal. It is written again only after someone else (Python's
// signal.signal) has put a handler of its own in place of ours, when no new run of ours can start
// for that signal; the second slot keeps a run that started before from reading a half-written one.
struct Replaced {
    std::array<struct sigaction, 2> slots{};
    std::atomic<int> current{0};
};
std::array<Replaced, shutdown_signals.size()> replaced{};

void pass_on(std::size_t i, int signo, siginfo_t* info, void* context) {
    const struct sigaction& previous = replaced[i].slots[replaced[i].current.load(std::memory_order_acquire)];
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signo, info, context);
    } else if (previous.sa_handler == SIG_DFL) {
        // The default action of all four ends the process: let it happen as it would have. The
        // signal is blocked while this handler runs, so it is delivered as soon as it returns.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signo, &fallback, nullptr);
        ::raise(signo);
    } else if (previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signo);
    }
}

// A signal that this process sent to one of its own threads: the program handing a stop on to the
// thread of a service (or raising it itself), which it knows of already.
bool sent_by_this_process(const siginfo_t* info) {
    return info != nullptr && info->si_code == SI_TKILL && info->si_pid == ::getpid();
}

extern "C" void on_shutdown_signal(int signo, siginfo_t* info, void* context) {
    const int saved = errno;
    const auto i = index_of(signo);
    const auto number = next_event_number();
    // The program's own handler first: it has heard of the signal before any service stops on it.
    // What the program hands on itself does not come back to it: each hand-off would be heard as
    // a new signal, and hand it on again.
    if (i != not_ours) {
        const bool program_handles = pass_on_while_subscribed[i].load();
        if (program_handles) last_heard_by_program.store(number);
        if (live_subscriptions.load() == 0 || (program_handles && !sent_by_this_process(info)))
            pass_on(i, signo, info, context);
    }
    raise_event(signo, number);
    errno = saved;
}

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_shutdown_signal;
}

[[noreturn]] void die(const char* what, int err) {
    std::fprintf(stderr, "не удалось подписаться на ctrl_break: %s: %s\n", what, std::strerror(err));
    std::abort();
}

// The shutdown signals that the calling thread blocks.
sigset_t blocked_here(bool& any) {
    sigset_t mask, ours;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigemptyset(&ours);
    any = false;
    for (const int s : shutdown_signals) {
        if (sigismember(&mask, s) == 1) {
            sigaddset(&ours, s);
            any = true;
        }
    }
    return ours;
}

class Hub {
public:
    struct Subscriber {
        ShutdownSubscription::Callback on_event;
        std::shared_ptr<std::atomic<int>> received;
        std::uint64_t since;  // the number of the last event raised before it was made
    };

    static Hub& instance() {
        static Hub* hub = new Hub;  // lives as long as the process: handlers may run until exit
        return *hub;
    }

    std::pair<std::uint64_t, std::shared_ptr<std::atomic<int>>> subscribe(ShutdownSubscription::Callback cb) {
        std::lock_guard life(lifecycle_);
        if (read_fd_ < 0) start();
        install();
        auto received = std::make_shared<std::atomic<int>>(0);
        std::uint64_t id = 0;
        {
            std::lock_guard subs(subscribers_lock_);
            id = ++last_id_;
            subscribers_.emplace(id, Subscriber{std::move(cb), received, events_raised.load()});
            live_subscriptions.store(subscribers_.size());
        }
        take_waiting_signals(*received);
        return {id, std::move(received)};
    }

    void unsubscribe(std::uint64_t id) {
        std::lock_guard subs(subscribers_lock_);
        subscribers_.erase(id);
        live_subscriptions.store(subscribers_.size());
    }

private:
    Hub() = default;

    void start() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe", errno);
        // Never blocks the handler (see raise_event).
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        read_fd_ = fds[0];
        pipe_write_fd = fds[1];
        // The dispatcher never runs a handler itself: signals go to the threads that wait for them.
        sigset_t all, mask;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &mask);
        try {
            std::thread([this] { dispatch(); }).detach();
        } catch (const std::system_error& e) {
            die("thread", e.code().value());
        }
        ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    }

    // Puts ours in front again wherever someone else has replaced it since; what it replaces is
    // what it passes signals on to.
    static void install() {
        for (std::size_t i = 0; i < shutdown_signals.size(); ++i) {
            struct sigaction current {};
            if (::sigaction(shutdown_signals[i], nullptr, &current) != 0) die("sigaction", errno);
            if (is_ours(current)) continue;
            auto& r = replaced[i];
            const int next = 1 - r.current.load(std::memory_order_relaxed);
            r.slots[next] = current;
            r.current.store(next, std::memory_order_release);

            struct sigaction ours {};
            ours.sa_sigaction = on_shutdown_signal;
            sigemptyset(&ours.sa_mask);
            // Calls that the signal interrupts behave as under the handler ours replaced: Python's
            // lets them fail, so that a program blocked in a read still hears of Ctrl-C at once.
            const bool replaces_a_handler = (current.sa_flags & SA_SIGINFO) != 0 ||
                                            (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
            ours.sa_flags = SA_SIGINFO | (replaces_a_handler ? current.sa_flags & (SA_RESTART | SA_ONSTACK) : SA_RESTART);
            if (::sigaction(shutdown_signals[i], &ours, nullptr) != 0) die("sigaction", errno);
        }
    }

    // A shutdown signal sent to this thread while it blocks the signal waits for the thread: it
    // counts as arriving now. So does one sent to the process while every thread blocked it (the
    // launcher blocks them while it starts its threads), which waiting takes too: it goes to the
    // program's handler as it would have, so the program hears of it and hands it on.
    static void take_waiting_signals(std::atomic<int>& received) {
        bool any = false;
        const sigset_t wanted = blocked_here(any);
        if (!any) return;
        const timespec now{};
        siginfo_t info{};
        for (int signo; (signo = ::sigtimedwait(&wanted, &info, &now)) > 0;) {
            int none = 0;
            received.compare_exchange_strong(none, signo);
            on_shutdown_signal(signo, &info, nullptr);  // every service stops on it
        }
    }

    void dispatch() {
        std::array<Event, 16> events{};
        std::size_t have = 0;  // bytes read into `events`; whole events are handed on at once
        for (;;) {
            auto* into = reinterpret_cast<char*>(events.data()) + have;
            const auto n = ::read(read_fd_, into, sizeof events - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            have += static_cast<std::size_t>(n);
            const std::size_t whole = have / sizeof(Event);
            for (std::size_t k = 0; k < whole; ++k) deliver(events[k]);
            have -= whole * sizeof(Event);
            std::memmove(events.data(), events.data() + whole, have);
        }
    }

    void deliver(const Event& event) {
        const auto name = shutdown_event_name(event.signo);
        if (name.empty()) return;
        std::lock_guard subs(subscribers_lock_);
        for (auto& [id, s] : subscribers_) {
            int none = 0;
            if (s.since < event.number) s.received->compare_exchange_strong(none, event.signo);
        }
        for (const auto& [id, s] : subscribers_)
            if (s.since < event.number) s.on_event(name);
    }

    std::mutex lifecycle_;  // the first subscription starts the dispatcher; each puts ours in front
    int read_fd_ = -1;

    std::mutex subscribers_lock_;  // held while callbacks run, so a finished unsubscribe is final
    std::map<std::uint64_t, Subscriber> subscribers_;
    std::uint64_t last_id_ = 0;
};

}  // namespace

std::string_view shutdown_event_name(int signo) {
    const auto i = index_of(signo);
    return i == not_ours ? std::string_view{} : event_names[i];
}

ShutdownSubscription& ShutdownSubscription::operator=(ShutdownSubscription&& other) noexcept {
    if (this != &other) {
        reset();
        id_ = std::exchange(other.id_, 0);
        received_ = std::move(other.received_);
    }
    return *this;
}

void ShutdownSubscription::reset() {
    if (id_ != 0) Hub::instance().unsubscribe(std::exchange(id_, 0));
}

std::string_view ShutdownSubscription::received() const {
    return received_ ? shutdown_event_name(received_->load()) : std::string_view{};
}

ShutdownSubscription subscribe_shutdown(ShutdownSubscription::Callback on_event) {
    auto [id, received] = Hub::instance().subscribe(std::move(on_event));
    return ShutdownSubscription(id, std::move(received));
}

bool program_heard_shutdown_since(std::uint64_t since) { return last_heard_by_program.load() > since; }

std::uint64_t shutdown_events_so_far() { return events_raised.load(); }

void pass_shutdown_signal_on(int signo, bool while_subscribed) {
    if (const auto i = index_of(signo); i != not_ours) pass_on_while_subscribed[i].store(while_subscribed);
}

ShutdownSignalsUnblocked::ShutdownSignalsUnblocked() {
    unblocked_ = blocked_here(any_);
    if (any_) ::pthread_sigmask(SIG_UNBLOCK, &unblocked_, nullptr);
}

ShutdownSignalsUnblocked::~ShutdownSignalsUnblocked() {
    if (any_) ::pthread_sigmask(SIG_BLOCK, &unblocked_, nullptr);
}

}  // namespace zuv::core
