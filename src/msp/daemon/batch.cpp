#include "msp/daemon/batch.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "msp/codec/encode.hpp"

namespace zuv::msp::daemon {
namespace {

constexpr std::string_view log_target = "zuv_api_msp::daemon";

// The GETs of one batch that share a code, in arrival order; they share one exchange.
struct Group {
    std::uint16_t code;
    std::vector<Command*> waiters;
};

// The flight controller's answer to a GET of `code`, good or not: a frame of that code that is not
// an echo of our own request. It ends the exchange, since nothing better follows it: firmware that
// lacks a code answers it with the error mark, and waiting on would only stall the link.
bool responds(const codec::MspFrame& frame, std::uint16_t code) {
    return frame.code == code && frame.direction != codec::dir_request;
}

// A reply for a GET: the flight controller's answer with a good checksum and no error mark.
bool answers(const codec::MspFrame& frame, std::uint16_t code) {
    return responds(frame, code) && !frame.crc_error && !frame.is_error;
}

void send_set(Link& link, Command& set) {
    // A caller that waits for the write and has given up (its deadline passed in the queue) has
    // been told the command failed: it must then never reach the flight controller.
    if (set.written && !set.written->claim()) {
        core::log::debug(log_target, "SET {} withdrawn: its caller has stopped waiting", set.code);
        return;
    }
    auto frame = codec::encode_set(link.scratch, set.code, set.payload);
    if (!frame) {
        core::log::error(log_target, "Ошибка кодирования SET {}: {}", set.code, frame.error().display());
        fail_command(set, frame.error().display());
        return;
    }
    auto sent = link.transmitter.send(*frame);
    if (!sent) core::log::error(log_target, "Ошибка отправки SET {}: {}", set.code, sent.error().display());
    if (set.written) set.written->send(std::move(sent));
}

void fail_group(Group& group, const std::string& text) {
    for (Command* c : group.waiters) fail_command(*c, text);
}

void serve_group(Link& link, Group& group) {
    const std::uint16_t code = group.code;
    auto frame = codec::encode_get(link.scratch, code, group.waiters.front()->payload);
    if (!frame) {
        core::log::error(log_target, "Ошибка кодирования GET {}: {}", code, frame.error().display());
        fail_group(group, fmt::format("Encode error: {}", frame.error().display()));
        return;
    }

    // Each exchange starts clean: bytes of an earlier exchange never complete this one's frames.
    link.decoder.reset();
    link.frames.clear();
    std::optional<std::size_t> match;
    bool responded = false;
    const transmitters::ReplyWatch watch = [&](std::span<const std::uint8_t> chunk) {
        const std::size_t before = link.frames.size();
        link.decoder.feed(chunk, link.frames);
        for (std::size_t i = before; i < link.frames.size() && !responded; ++i) {
            if (!responds(link.frames[i], code)) continue;
            responded = true;
            if (answers(link.frames[i], code)) match = i;
        }
        return responded;
    };

    const auto started = std::chrono::steady_clock::now();
    auto reply = link.transmitter.transact(*frame, watch);
    core::log::debug(log_target, "RTT code={}: {}", code, format_duration(std::chrono::steady_clock::now() - started));
    if (!reply) {
        core::log::error(log_target, "Oшибка передачи GET {}: {}", code, reply.error().display());
        fail_group(group, fmt::format("Transport error: {}", reply.error().display()));
        return;
    }
    if (match) {
        const codec::Bytes& data = link.frames[*match].payload;
        for (Command* c : group.waiters) c->reply->send(Reply{.data = data, .error = std::nullopt, .code = code, .success = true});
        return;
    }
    std::string text;
    if (link.frames.empty()) {
        text = fmt::format("No valid frame: {} bytes", reply->size());
    } else {
        std::vector<std::uint16_t> codes;
        for (const auto& f : link.frames) codes.push_back(f.code);
        text = fmt::format("Code mismatch: expected {} got [{}]", code, fmt::join(codes, ", "));
    }
    core::log::warn(log_target, "{}", text);
    fail_group(group, text);
}

}  // namespace

void fail_command(Command& command, const std::string& text) {
    if (command.reply) {
        command.reply->send(Reply{.data = {}, .error = text, .code = command.code, .success = false});
    }
    if (command.written) command.written->send(core::fail(text));
}

void serve_batch(Link& link, std::vector<Command>& batch) {
    for (auto& c : batch) {
        if (c.is_set) send_set(link, c);
    }
    // Groups keep the order in which their codes first arrived.
    std::vector<Group> groups;
    for (auto& c : batch) {
        if (c.is_set) continue;
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.code == c.code; });
        if (it == groups.end()) {
            groups.push_back(Group{c.code, {&c}});
        } else {
            it->waiters.push_back(&c);
        }
    }
    for (auto& g : groups) serve_group(link, g);
}

std::string format_duration(std::chrono::nanoseconds d) {
    struct Unit {
        std::int64_t size;
        const char* name;
    };
    static constexpr Unit units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
    const std::int64_t ns = std::max<std::int64_t>(d.count(), 0);
    for (const auto& u : units) {
        if (ns < u.size && u.size != 1) continue;
        std::string text = std::to_string(ns / u.size);
        if (std::int64_t rest = ns % u.size; rest != 0) {
            std::string fraction = std::to_string(rest);
            fraction.insert(0, std::to_string(u.size).size() - 1 - fraction.size(), '0');
            while (fraction.back() == '0') fraction.pop_back();
            text += "." + fraction;
        }
        return text + u.name;
    }
    return "0ns";
}

}  // namespace zuv::msp::daemon
