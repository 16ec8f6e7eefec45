// zuv_fcsim: runs the simulated flight controller until interrupted.
//   zuv_fcsim [--tcp ADDR] [--pty] [--board ID] [--script CODE:ACTIONS]... [--stdin] [--trace]
//             [--dxl ID:KIND]... [--dxl-baud N] [--dxl-buffer flush|keep] [--dxl-delay N] [--dxl-fault WHO:FAULT]...
// The --dxl options put an emulated bus of add-on modules behind the passthrough codes
// (dxlsim/bus.hpp).
// Without --tcp or --pty it listens on 127.0.0.1:5760. --stdin reads further script lines from
// standard input ("clear" forgets every script), acknowledging each on standard output once it is
// in force. --trace prints every frame received. SIGINT or SIGTERM ends it.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "dxlsim/bus.hpp"
#include "fcsim/sim.hpp"
#include "sim_common/main.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: zuv_fcsim [--tcp ADDR] [--pty] [--board ID] [--script CODE:ACTIONS]... [--stdin] [--trace]\n"
                 "       [--dxl ID:KIND]... [--dxl-baud N] [--dxl-buffer flush|keep] [--dxl-delay N] [--dxl-fault WHO:FAULT]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    zuv::sim_common::CommonOptions common;
    std::vector<std::pair<std::string, std::string>> dxl;  // the add-on bus: dxlsim/bus.hpp
    bool pty = false, from_stdin = false;
    zuv::fcsim::FcSim::Options options;
    const bool read = zuv::sim_common::read_options(argc, argv, common, [&](const std::string& option, const std::string* value) {
        if (option.starts_with("--dxl") && value) {
            dxl.emplace_back(option, *value);
            return 2;
        }
        if (option == "--board" && value) {
            options.board_identifier = *value;
            return 2;
        }
        if (option == "--pty") {
            pty = true;
            return 1;
        }
        if (option == "--stdin") {
            from_stdin = true;
            return 1;
        }
        return 0;
    });
    if (!read) return usage();
    if (common.tcp.empty() && !pty) common.tcp.push_back("127.0.0.1:5760");
    if (common.trace) options.trace = zuv::sim_common::trace_printer("fcsim");

    const zuv::sim_common::StopSignals stop;  // before any thread starts

    // Nobody reads the records of this process (--trace prints as it goes): it keeps none, so
    // that it stays the same size however long it runs.
    zuv::fcsim::FcSim sim(options);
    sim.keep_received(false);
    if (!dxl.empty()) {
        auto bus = zuv::dxlsim::bus_from_options(dxl, options.trace);
        if (!bus) {
            std::fprintf(stderr, "zuv_fcsim: %s\n", bus.error().display().c_str());
            return 2;
        }
        (*bus)->keep_log(false);
        sim.set_addon_bus(*bus);
    }
    if (int status = zuv::sim_common::apply_scripts(sim, common.scripts, "zuv_fcsim")) return status;
    if (int status = zuv::sim_common::listen_all(sim, common.tcp, "zuv_fcsim", "fcsim")) return status;
    if (pty) {
        auto path = sim.open_pty();
        if (!path) {
            std::fprintf(stderr, "zuv_fcsim: %s\n", path.error().display().c_str());
            return 1;
        }
        std::printf("fcsim: serial port %s\n", path->c_str());
    }
    std::fflush(stdout);

    // Made after the simulator, so that it ends first.
    std::optional<zuv::sim_common::InputLines> commands;
    if (from_stdin) {
        commands.emplace([&sim](const std::string& line) {
            if (line.empty()) return true;
            // Each line is acknowledged on standard output once it is in force.
            if (line == "clear") {
                sim.clear_scripts();
                std::printf("fcsim: cleared\n");
            } else if (auto ok = sim.script(line); ok) {
                std::printf("fcsim: scripted %s\n", line.c_str());
            } else {
                std::printf("fcsim: rejected %s\n", ok.error().display().c_str());
            }
            std::fflush(stdout);
            return true;
        });
    }
    stop.wait();
    return 0;
}
