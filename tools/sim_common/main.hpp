#pragma once
// What the simulators' executables share: they end on SIGINT or SIGTERM, taken by sigwait rather
// than by handlers, and they apply their --script and --tcp options with the same messages.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::sim_common {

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

}  // namespace zuv::sim_common
