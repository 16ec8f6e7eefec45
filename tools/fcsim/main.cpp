// zuv_fcsim: runs the simulated flight controller until interrupted.
//   zuv_fcsim [--tcp ADDR] [--pty] [--board ID] [--script CODE:ACTIONS]... [--stdin] [--trace]
//             [--dxl ID:KIND]... [--dxl-baud N] [--dxl-buffer flush|keep] [--dxl-delay N] [--dxl-fault WHO:FAULT]...
// The --dxl options put an emulated bus of add-on modules behind the passthrough codes
// (dxlsim/bus.hpp).
// Without --tcp or --pty it listens on 127.0.0.1:5760. --stdin reads further script lines from
// standard input ("clear" forgets every script), acknowledging each on standard output once it is
// in force. --trace prints every frame received. SIGINT or SIGTERM ends it.

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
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
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> tcp, scripts;
    std::vector<std::pair<std::string, std::string>> dxl;  // the add-on bus: dxlsim/bus.hpp
    bool pty = false, from_stdin = false, trace = false;
    zuv::fcsim::FcSim::Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--tcp" && has_value) {
            tcp.push_back(args[++i]);
        } else if (a == "--script" && has_value) {
            scripts.push_back(args[++i]);
        } else if (a.starts_with("--dxl") && has_value) {
            dxl.emplace_back(a, args[++i]);
        } else if (a == "--board" && has_value) {
            options.board_identifier = args[++i];
        } else if (a == "--pty") {
            pty = true;
        } else if (a == "--stdin") {
            from_stdin = true;
        } else if (a == "--trace") {
            trace = true;
        } else {
            return usage();
        }
    }
    if (tcp.empty() && !pty) tcp.push_back("127.0.0.1:5760");
    if (trace) options.trace = [](const std::string& line) { std::printf("fcsim: %s\n", line.c_str()), std::fflush(stdout); };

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
    if (int status = zuv::sim_common::apply_scripts(sim, scripts, "zuv_fcsim")) return status;
    if (int status = zuv::sim_common::listen_all(sim, tcp, "zuv_fcsim", "fcsim")) return status;
    if (pty) {
        auto path = sim.open_pty();
        if (!path) {
            std::fprintf(stderr, "zuv_fcsim: %s\n", path.error().display().c_str());
            return 1;
        }
        std::printf("fcsim: serial port %s\n", path->c_str());
    }
    std::fflush(stdout);

    if (from_stdin) {
        std::thread([&sim] {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line.empty()) continue;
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
            }
        }).detach();
    }
    stop.wait();
    return 0;
}
