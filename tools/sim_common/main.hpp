#pragma once
// What the simulators' executables share: they end on SIGINT or SIGTERM, taken by sigwait rather
// than by handlers, they read their --tcp, --script and --trace options and apply them with the
// same messages, they print what they trace as it happens (and of a steady stream, without
// --trace, only its first lines), and they take commands from standard input on a thread that ends
// before the simulator does.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace zuv::sim_common {

// The options every simulator reads alike: --tcp ADDR and --script TEXT, each any number of
// times, and --trace.
struct CommonOptions {
    std::vector<std::string> tcp;
    std::vector<std::string> scripts;
    bool trace = false;
};

// Reads the command line into `common`. Any other option goes to `other(option, value)`, `value`
// being the argument after it (null after the last), which answers how many arguments it used:
// 1 for the option alone, 2 with its value, 0 for an option it does not know. False for a
// command line to refuse.
template <class Other>
bool read_options(int argc, char** argv, CommonOptions& common, Other other) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size();) {
        const std::string& option = args[i];
        const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
        std::size_t used = 2;
        if (option == "--tcp" && value) {
            common.tcp.push_back(*value);
        } else if (option == "--script" && value) {
            common.scripts.push_back(*value);
        } else if (option == "--trace") {
            common.trace = true;
            used = 1;
        } else {
            used = other(option, value);
        }
        if (used == 0) return false;
        i += used;
    }
    return true;
}

// Prints each traced line as "{name}: {line}", flushed, so that a reader of the pipe sees it as it
// happens.
inline std::function<void(const std::string&)> trace_printer(std::string name) {
    return [name = std::move(name)](const std::string& line) {
        std::printf("%s: %s\n", name.c_str(), line.c_str());
        std::fflush(stdout);
    };
}

// Which lines of a steady stream (the messages of a connection, the calls of a method) a simulator
// prints: without --trace the first `shown` of each stream, then one that says the rest are left
// out, then none; with --trace every one. The first few show that a client talks; the rest would
// grow a log for hours. Any thread may ask.
class FirstLines {
public:
    enum class Print { line, more, nothing };
    FirstLines(bool trace, int shown) : trace_(trace), shown_(shown) {}
    Print next(const std::string& stream) {
        if (trace_) return Print::line;
        const std::lock_guard lock(mutex_);
        int& count = counts_[stream];
        if (count > shown_) return Print::nothing;
        return count++ < shown_ ? Print::line : Print::more;
    }
    // The stream has ended: one of the same name later starts afresh.
    void forget(const std::string& stream) {
        const std::lock_guard lock(mutex_);
        counts_.erase(stream);
    }

private:
    const bool trace_;
    const int shown_;
    std::mutex mutex_;
    std::map<std::string, int> counts_;
};

class StopSignals {
public:
    // Blocks SIGINT and SIGTERM in the calling thread; every thread started later inherits the
    // mask, so only `wait` takes them. Make it first in main.
    StopSignals() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    }
    // Returns once one of them has arrived.
    void wait() const {
        int signal = 0;
        sigwait(&signals_, &signal);
    }

private:
    sigset_t signals_{};
};

// Each script in turn; the first refused is reported as "{program}: {error}" and gives status 2.
template <class Sim>
int apply_scripts(Sim& sim, const std::vector<std::string>& scripts, std::string_view program) {
    for (const auto& s : scripts) {
        if (auto ok = sim.script(s); !ok) {
            std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), ok.error().display().c_str());
            return 2;
        }
    }
    return 0;
}

// Listens on each address, saying "{name}: listening on {address} (port {port})" on standard
// output; the first failure is reported as "{program}: {error}" and gives status 1.
template <class Sim>
int listen_all(Sim& sim, const std::vector<std::string>& addresses, std::string_view program, std::string_view name) {
    for (const auto& address : addresses) {
        auto port = sim.listen_tcp(address);
        if (!port) {
            std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), port.error().display().c_str());
            return 1;
        }
        std::printf("%.*s: listening on %s (port %u)\n", static_cast<int>(name.size()), name.data(), address.c_str(),
                    static_cast<unsigned>(*port));
    }
    return 0;
}

// Standard input, one line at a time, handed to the program on a thread of its own. Make it after
// the simulator its lines act on: its destructor ends the thread, so every call has returned
// before the simulator goes, even while lines keep coming. (A detached reader blocked in a read
// cannot be stopped, and a line arriving at the exit would reach a destroyed simulator.)
class InputLines {
public:
    // `on_line` gets each line without its end of line (a last one without it too) until it
    // answers false or the input ends; then `on_end` is called. Neither is called once the
    // destructor has begun, unless it was already under way.
    explicit InputLines(std::function<bool(const std::string&)> on_line, std::function<void()> on_end = {})
        : on_line_(std::move(on_line)), on_end_(std::move(on_end)) {
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        thread_ = std::thread([this] { run(); });
    }
    ~InputLines() {
        stopping_ = true;
        (void)!::write(wake_[1], "", 1);
        thread_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    InputLines(const InputLines&) = delete;
    InputLines& operator=(const InputLines&) = delete;

private:
    void run() {
        std::string pending;
        char buffer[4096];
        for (;;) {
            pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (stopping_) return;
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                if (stopping_) return;
                if (!on_line_(pending.substr(start, end - start))) return end_of_input();
            }
            pending.erase(0, start);
        }
        if (!pending.empty() && !stopping_) on_line_(pending);
        end_of_input();
    }

    void end_of_input() {
        if (on_end_ && !stopping_) on_end_();
    }

    std::function<bool(const std::string&)> on_line_;
    std::function<void()> on_end_;
    std::atomic<bool> stopping_ = false;
    int wake_[2] = {-1, -1};  // written to wake the thread for the end
    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace zuv::sim_common
