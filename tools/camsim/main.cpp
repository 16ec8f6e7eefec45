// zuv_camsim: the camera emulator on its own, for scripts/run and by-hand tests.
//
//   zuv_camsim [--listen HOST:PORT] [--interval MS] [--frames DIR] [--trace]
//
// Prints "LISTENING <url>" once it listens, "camsim: connection N opened" and "... ended" as
// clients come and go, and the first messages each connection sends ("RECV text <payload>",
// "RECV ping <bytes>", "RECV binary <size>", ...); with --trace every message, so that a long run
// keeps a small log. Reads commands on standard input, one a line, until it ends or "quit", and
// acknowledges each with "camsim: <command>" once carried out:
//   stream on|off            frames on or off (off: silent, still reading and answering pings)
//   freeze                   stop sending and reading on the current connection
//   close | eof | reset      close frame / TCP end without one / TCP reset
//   answer upgrade|wrong-key|silence|status N   how the next handshakes are answered
//   image N | oversize N | oversize-fragmented N   a binary message of N bytes starting FF D8
//   text TEXT                a text message
//   stop | start             the listener off and on again (same address)
// SIGINT or SIGTERM ends it, as does the end of its standard input.

#include "camsim/camsim.hpp"
#include "sim_common/main.hpp"

#include <fmt/format.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include <pthread.h>
#include <unistd.h>

namespace {

using zuv::camsim::Answer;
using zuv::websocket::client::MessageKind;

std::string_view kind_name(MessageKind k) {
    switch (k) {
        case MessageKind::text: return "text";
        case MessageKind::binary: return "binary";
        case MessageKind::ping: return "ping";
        case MessageKind::pong: return "pong";
        case MessageKind::close: return "close";
    }
    return "?";
}

std::string image_of(std::size_t size) {
    std::string bytes(size, '\0');
    if (size > 0) bytes[0] = '\xFF';
    if (size > 1) bytes[1] = '\xD8';
    return bytes;
}

int usage() {
    std::fputs("usage: zuv_camsim [--listen HOST:PORT] [--interval MS] [--frames DIR] [--trace]\n", stderr);
    return 2;
}

// How many messages of each connection are printed without --trace: the greeting and the first
// exchange show that a client talks; the steady stream after them would grow the log for hours.
constexpr int untraced_messages = 10;

void print_received(const zuv::camsim::Received& r) {
    if (r.kind == MessageKind::text) {
        fmt::print("RECV text {}\n", r.payload);
    } else if (r.kind == MessageKind::binary) {
        fmt::print("RECV binary {}\n", r.payload.size());
    } else {
        std::string hex;
        for (unsigned char c : r.payload) hex += fmt::format("{:02x}", c);
        fmt::print("RECV {} {}\n", kind_name(r.kind), hex);
    }
}

// A message size typed on the command line; a typo is an unknown command, not the end of the camera.
std::optional<std::size_t> size_of(const std::string& text) {
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (ec != std::errc{} || end != text.data() + text.size() || size > (std::size_t{64} << 20)) return std::nullopt;
    return size;
}

enum class Outcome { done, unknown, quit };

// Carries out one command line.
Outcome run_command(zuv::camsim::CameraSim& sim, const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string arg;
    in >> arg;
    if (cmd == "quit") return Outcome::quit;
    if (cmd == "stream" && (arg == "on" || arg == "off")) sim.set_streaming(arg == "on");
    else if (cmd == "freeze") sim.freeze();
    else if (cmd == "close") sim.close();
    else if (cmd == "eof") sim.end_tcp();
    else if (cmd == "reset") sim.reset();
    else if (cmd == "answer" && arg == "upgrade") sim.answer_with(Answer::upgrade);
    else if (cmd == "answer" && arg == "wrong-key") sim.answer_with(Answer::wrong_key);
    else if (cmd == "answer" && arg == "silence") sim.answer_with(Answer::silence);
    else if (cmd == "answer" && arg == "status") {
        int status = 403;
        in >> status;
        sim.answer_with(Answer::status, status);
    } else if ((cmd == "image" || cmd == "oversize") && size_of(arg)) sim.send(MessageKind::binary, image_of(*size_of(arg)));
    else if (cmd == "oversize-fragmented" && size_of(arg)) sim.send_fragmented(image_of(*size_of(arg)), 4);
    else if (cmd == "text") sim.send(MessageKind::text, line.substr(std::min(line.size(), std::size_t{5})));
    else if (cmd == "stop") sim.stop_listening();
    else if (cmd == "start") sim.start_listening();
    else return Outcome::unknown;
    return Outcome::done;
}

}  // namespace

int main(int argc, char** argv) {
    const zuv::sim_common::StopSignals stop;  // before any thread starts

    zuv::camsim::Options options;
    std::string frames_dir;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--trace") {
            trace = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--listen") {
            const auto colon = value.rfind(':');
            if (colon == std::string::npos) return usage();
            options.host = value.substr(0, colon);
            if (options.host.starts_with('[')) options.host = options.host.substr(1, options.host.size() - 2);
            const auto port = size_of(value.substr(colon + 1));
            if (!port || *port > 65535) return usage();
            options.port = static_cast<std::uint16_t>(*port);
        } else if (arg == "--interval") {
            const auto interval = size_of(value);
            if (!interval) return usage();
            options.interval = std::chrono::milliseconds(*interval);
        } else if (arg == "--frames") {
            frames_dir = value;
        } else {
            return usage();
        }
    }
    options.frames = zuv::camsim::load_frames(frames_dir);
    // Used on the emulator's thread only.
    zuv::sim_common::FirstLines printed(trace, untraced_messages);
    options.on_received = [&printed](const zuv::camsim::Received& r) {
        switch (printed.next(std::to_string(r.connection))) {
            case zuv::sim_common::FirstLines::Print::line: print_received(r); break;
            case zuv::sim_common::FirstLines::Print::more:
                fmt::print("camsim: connection {}: more messages; --trace prints every one\n", r.connection);
                break;
            case zuv::sim_common::FirstLines::Print::nothing: return;
        }
        std::fflush(stdout);
    };
    options.on_connection = [&printed](int connection, bool opened) {
        if (!opened) printed.forget(std::to_string(connection));
        fmt::print("camsim: connection {} {}\n", connection, opened ? "opened" : "ended");
        std::fflush(stdout);
    };
    std::optional<zuv::camsim::CameraSim> made;
    try {
        made.emplace(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zuv_camsim: %s\n", e.what());
        return 1;
    }
    auto& sim = *made;
    // What it receives is printed as it comes; keeping it too would grow without end.
    sim.keep_record(false);
    fmt::print("LISTENING {}\n", sim.url());
    std::fflush(stdout);

    // Made after the emulator, so that it ends first. The end of the commands ends the emulator
    // the same way a signal does.
    const zuv::sim_common::InputLines commands(
        [&sim](const std::string& line) {
            const Outcome outcome = run_command(sim, line);
            if (outcome == Outcome::quit) return false;
            if (outcome == Outcome::done) fmt::print("camsim: {}\n", line);
            else if (line.find_first_not_of(" \t\r") != std::string::npos) fmt::print("camsim: unknown command: {}\n", line);
            std::fflush(stdout);
            return true;
        },
        [] { ::kill(::getpid(), SIGTERM); });
    stop.wait();
    return 0;
}
