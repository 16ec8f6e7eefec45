// zuv_esp32sim: runs the simulated ESP32 pin board until interrupted.
//   zuv_esp32sim [--tcp ADDR] [--pin INDEX=VALUE]... [--script WHEN:ACTIONS]... [--trace]
// Without --tcp it listens on 127.0.0.1:5759. Scripts are described in script.hpp. --trace prints
// every request received with its connection number. SIGINT or SIGTERM ends it.

#include <cstdio>
#include <string>
#include <vector>

#include "esp32sim/sim.hpp"
#include "sim_common/main.hpp"

namespace {

int usage() {
    std::fprintf(stderr, "usage: zuv_esp32sim [--tcp ADDR] [--pin INDEX=VALUE]... [--script WHEN:ACTIONS]... [--trace]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    zuv::sim_common::CommonOptions common;
    std::vector<std::string> pins;
    const bool read = zuv::sim_common::read_options(argc, argv, common, [&](const std::string& option, const std::string* value) {
        if (option == "--pin" && value) {
            pins.push_back(*value);
            return 2;
        }
        return 0;
    });
    if (!read) return usage();
    if (common.tcp.empty()) common.tcp.push_back("127.0.0.1:5759");

    const zuv::sim_common::StopSignals stop;  // before any thread starts

    // Traced from the simulator's own loop, which ends with it: a thread of ours left waiting on
    // the simulator's condition variable would keep its destruction, and so the exit, waiting.
    zuv::esp32sim::Esp32Sim::Options options;
    if (common.trace) options.trace = zuv::sim_common::trace_printer("esp32sim");
    zuv::esp32sim::Esp32Sim sim(std::move(options));
    for (const auto& p : pins) {
        unsigned index = 0, value = 0;
        char tail = 0;
        if (std::sscanf(p.c_str(), "%u=%u%c", &index, &value, &tail) != 2 || index >= zuv::esp32sim::kPins || value > 65535) {
            std::fprintf(stderr, "zuv_esp32sim: bad pin value: %s\n", p.c_str());
            return 2;
        }
        sim.set_pin(index, static_cast<std::uint16_t>(value));
    }
    if (int status = zuv::sim_common::apply_scripts(sim, common.scripts, "zuv_esp32sim")) return status;
    // Nobody reads its record back (--trace prints as requests come): it keeps none, so that a
    // board that runs for hours stays the same size.
    sim.keep_received(false);
    if (int status = zuv::sim_common::listen_all(sim, common.tcp, "zuv_esp32sim", "esp32sim")) return status;
    std::fflush(stdout);
    stop.wait();
    return 0;
}
