/*
 * Simulates a bus of register-holding modules for a host that writes packets and reads answers.
 * `write` logs the packet, picks a fault (queued ones first, then the addressed module's own),
 * lets the module answer, and queues each reply byte with the time it would finish arriving, from
 * baud rate and return delay. `read` then waits out the hand-over deadline set by that write and
 * returns the bytes due by then. Every public member takes the one mutex, so a test can change
 * modules, faults and the log from another thread. `bus_from_options` builds a bus from option
 * pairs, adding all modules before it applies any fault.
 */
#include "dxlsim/bus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "dxl/packet.hpp"

namespace zuv::dxlsim {

namespace {

// Module error bits.
constexpr std::uint8_t kRangeError = 0x08;
constexpr std::uint8_t kInstructionError = 0x40;

// A whole decimal string as an unsigned 32-bit number; empty text, trailing characters ("12x") and
// values past 32 bits give nothing.
std::optional<std::uint32_t> number(std::string_view text) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// Uppercase bytes separated by spaces, e.g. "FF FF 01", for the trace line.
std::string hex(const Bytes& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += fmt::format("{:02X}", bytes[i]);
    }
    return out;
}

}  // namespace

// Takes NAME or NAME=VALUE, e.g. "late=20" gives a late fault of 20; a name that needs a value
// fails without one ("error"), and one that takes none fails with one ("silence=1").
core::Result<Fault> parse_fault(std::string_view text) {
    using K = Fault::Kind;
    const auto eq = text.find('=');
    const auto name = text.substr(0, eq);
    std::optional<std::uint32_t> value;
    if (eq != std::string_view::npos) {
        value = number(text.substr(eq + 1));
        if (!value) return core::fail(fmt::format("bad fault value in {}", text));
    }
    struct Row {
        std::string_view name;
        K kind;
        bool needs_value;
    };
    static constexpr Row rows[] = {
        {"silence", K::silence, false},    {"error", K::error_byte, true},     {"checksum", K::bad_checksum, false},
        {"truncate", K::truncate, true},   {"header", K::bad_header, false},   {"wrong_id", K::wrong_id, false},
        {"extra", K::extra_bytes, true},   {"late", K::late, true},
    };
    for (const auto& r : rows) {
        if (r.name != name) continue;
        if (r.needs_value != value.has_value()) return core::fail(fmt::format("fault {} {} a value", name, r.needs_value ? "needs" : "takes no"));
        // Faults without a value carry 0.
        return Fault{r.kind, value.value_or(0)};
    }
    return core::fail(fmt::format("unknown fault {}", text));
}

DxlBus::DxlBus() : DxlBus(Options{}) {}
DxlBus::DxlBus(Options options) : options_(std::move(options)) {}

void DxlBus::set_buffer(Buffer buffer) {
    std::lock_guard lock(mutex_);
    options_.buffer = buffer;
}

bool DxlBus::add(std::uint8_t id, std::string_view kind) {
    const auto* k = find_kind(kind);
    if (k == nullptr) return false;
    std::lock_guard lock(mutex_);
    // Adding at an id already in use replaces that module with fresh power-on registers and clears
    // its fault.
    modules_[id] = Module{k, power_on(*k, id, options_.return_delay), std::nullopt};
    return true;
}

void DxlBus::remove(std::uint8_t id) {
    std::lock_guard lock(mutex_);
    modules_.erase(id);
}

std::vector<std::uint8_t> DxlBus::ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> out;
    for (const auto& [id, m] : modules_) out.push_back(id);
    return out;
}

Bytes DxlBus::registers(std::uint8_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = modules_.find(id);
    return it == modules_.end() ? Bytes{} : it->second.registers;
}

void DxlBus::set_registers(std::uint8_t id, std::uint8_t address, const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    const auto it = modules_.find(id);
    if (it == modules_.end()) return;
    auto& r = it->second.registers;
    // Writes to an absent id are ignored, and bytes past the end of the registers are dropped
    // rather than failing.
    for (std::size_t i = 0; i < bytes.size() && address + i < r.size(); ++i) r[address + i] = bytes[i];
}

void DxlBus::fault(std::uint8_t id, std::optional<Fault> fault) {
    std::lock_guard lock(mutex_);
    if (auto it = modules_.find(id); it != modules_.end()) it->second.fault = fault;
}

// One copy per coming write, used in order by any write, whatever id it addresses.
void DxlBus::fault_next(std::size_t count, Fault fault) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) next_faults_.push_back(fault);
}

std::vector<LogEntry> DxlBus::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

void DxlBus::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
    // `logged_` restarts too, so `wait_log` counts from this point.
    logged_ = 0;
}

void DxlBus::keep_log(bool keep) {
    std::lock_guard lock(mutex_);
    keep_log_ = keep;
}

// Counts sends and answers alike, and still counts when `keep_log(false)` stops keeping entries.
bool DxlBus::wait_log(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return logged_ >= count; });
}

std::chrono::nanoseconds DxlBus::transfer_time(std::size_t bytes) const {
    // Ten bit times per byte: at 1,000,000 baud, 8 bytes take 8·10·10⁹/10⁶ = 80,000 ns.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(bytes) * 10 * 1'000'000'000LL / options_.baud);
}

// Called with the mutex held; wakes every `wait_log` waiter.
void DxlBus::record(LogEntry::Kind kind, Clock::time_point at, const Bytes& bytes) {
    ++logged_;
    if (keep_log_) log_.push_back(LogEntry{kind, at, bytes});
    changed_.notify_all();
    if (options_.trace) {
        options_.trace(fmt::format("dxl {} {}", kind == LogEntry::Kind::send ? "send" : "answer",
                                   bytes.empty() ? "(nothing)" : hex(bytes)));
    }
}

// The module's status packet for `packet`, before faults; nothing when no module answers.
std::optional<Bytes> DxlBus::answer(const Bytes& packet) {
    // The length byte counts instruction, parameters and checksum, so a ping (FF FF id 02 01 sum)
    // has len 2 and needs 6 bytes in all.
    if (packet.size() < 6 || packet[0] != 0xFF || packet[1] != 0xFF) return std::nullopt;
    const std::size_t len = packet[3];
    if (len < 2 || packet.size() < len + 4) return std::nullopt;
    // A damaged packet is not taken by any module.
    if (dxl::checksum(dxl::ByteView(packet).subspan(2, len + 1)) != packet[len + 3]) return std::nullopt;
    const auto it = modules_.find(packet[2]);
    if (it == modules_.end()) return std::nullopt;
    auto& m = it->second;
    const std::uint8_t id = packet[2];
    // Parameters run from after the instruction byte up to the checksum: len−2 bytes.
    const dxl::ByteView params(packet.data() + 5, len - 2);
    switch (packet[4]) {
        case dxl::instruction::ping: return dxl::status_packet(id, 0, {});
        case dxl::instruction::read_data: {
            if (params.size() != 2) return dxl::status_packet(id, kInstructionError, {});
            const std::size_t address = params[0], count = params[1];
            // E.g. address 36, count 2 needs at least 38 registers; a read past the end answers
            // with the range bit and no data.
            if (address + count > m.registers.size()) return dxl::status_packet(id, kRangeError, {});
            return dxl::status_packet(id, 0, dxl::ByteView(m.registers).subspan(address, count));
        }
        case dxl::instruction::write_data: {
            if (params.size() < 2) return dxl::status_packet(id, kInstructionError, {});
            const std::size_t address = params[0], count = params.size() - 1;
            // A write that reaches below the first writable register is refused as a whole, with
            // nothing copied.
            if (address < reg::first_writable || address + count > m.registers.size()) {
                return dxl::status_packet(id, kRangeError, {});
            }
            std::copy(params.begin() + 1, params.end(), m.registers.begin() + static_cast<std::ptrdiff_t>(address));
            after_write(*m.kind, m.registers, static_cast<std::uint8_t>(address), count);
            auto reply = dxl::status_packet(id, 0, {});
            // A new id takes effect after the answer.
            if (m.registers[reg::id] != id) {
                auto moved = std::move(m);
                modules_.erase(it);
                modules_[moved.registers[reg::id]] = std::move(moved);
            }
            return reply;
        }
        default: return dxl::status_packet(id, kInstructionError, {});
    }
}

void DxlBus::write(std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    const auto now = options_.now();
    const Bytes packet(data.begin(), data.end());
    record(LogEntry::Kind::send, now, packet);
    // With flush_on_write, reply bytes nobody read are dropped; with keep_unread they stay queued
    // ahead of the next answer.
    if (options_.buffer == Buffer::flush_on_write) incoming_.clear();

    std::optional<Fault> fault;
    // A queued fault is used up even when this packet gets no answer, and it takes precedence over
    // the module's own fault.
    if (!next_faults_.empty()) {
        fault = next_faults_.front();
        next_faults_.pop_front();
    }
    // Read before `answer` because a write to the return-delay register would change it.
    std::uint8_t delay_units = 0;  // of the addressed module, before this packet changes it
    if (packet.size() > 2) {
        if (auto it = modules_.find(packet[2]); it != modules_.end()) {
            delay_units = it->second.registers[reg::return_delay];
            if (!fault) fault = it->second.fault;
        }
    }
    const auto sent = now + transfer_time(packet.size());
    hand_over_ = sent + answer_timeout;  // unless an answer begins before
    auto reply = answer(packet);
    if (!reply) return;

    using K = Fault::Kind;
    // Each delay unit is 2 µs: 250 units put the answer 500 µs after the packet has been sent.
    auto due = sent + std::chrono::microseconds(2 * delay_units);
    if (fault) {
        auto& r = *reply;
        switch (fault->kind) {
            case K::silence: return;
            case K::error_byte:
                // The error byte is replaced and the checksum made anew, so the packet stays valid
                // but reports the error.
                r[4] = static_cast<std::uint8_t>(fault->value);
                r.back() = dxl::checksum(dxl::ByteView(r).subspan(2, r.size() - 3));
                break;
            case K::bad_checksum: r.back() = static_cast<std::uint8_t>(r.back() + 1); break;
            // truncate=0 leaves nothing to queue, so the read waits the full answer timeout.
            case K::truncate: r.resize(std::min<std::size_t>(r.size(), fault->value)); break;
            case K::bad_header: r[1] = 0xFE; break;
            case K::wrong_id:
                // The id is off by one but the checksum is correct, so only the id check can catch
                // it.
                r[2] = static_cast<std::uint8_t>(r[2] + 1);
                r.back() = dxl::checksum(dxl::ByteView(r).subspan(2, r.size() - 3));
                break;
            case K::extra_bytes: r.insert(r.end(), fault->value, 0xAA); break;
            // If this pushes the first byte past the hand-over deadline, the read returns without
            // it and the bytes stay queued for a later read.
            case K::late: due += std::chrono::milliseconds(fault->value); break;
        }
    }
    // Byte i is due when its transfer ends: at 1 Mbaud the first byte arrives 10 µs after `due`
    // and the third 30 µs after it.
    for (std::size_t i = 0; i < reply->size(); ++i) incoming_.push_back(InFlight{(*reply)[i], due + transfer_time(i + 1)});
    // The deadline moves to the last byte only if the first one arrives in time; otherwise the
    // answer timeout stands.
    if (!reply->empty() && due + transfer_time(1) <= *hand_over_) hand_over_ = due + transfer_time(reply->size());
}

fcsim::Bytes DxlBus::read() {
    std::unique_lock lock(mutex_);
    auto now = options_.now();
    // Taking the deadline clears it, so a second read without a new write returns at once with
    // whatever is due; the sleep happens without the mutex so other threads are not held up.
    if (const auto until = std::exchange(hand_over_, std::nullopt); until && now < *until) {
        lock.unlock();
        options_.sleep_until(*until);
        lock.lock();
        // Not earlier than the deadline, even if the injected clock reads behind it after the
        // sleep.
        now = std::max(options_.now(), *until);
    }
    Bytes out;
    while (!incoming_.empty() && incoming_.front().at <= now) {
        out.push_back(incoming_.front().byte);
        incoming_.pop_front();
    }
    // An empty read is logged too, and is traced as "(nothing)".
    record(LogEntry::Kind::answer, now, out);
    return out;
}

core::Result<std::shared_ptr<DxlBus>> bus_from_options(const std::vector<std::pair<std::string, std::string>>& options,
                                                       std::function<void(const std::string&)> trace) {
    DxlBus::Options settings;
    settings.trace = std::move(trace);
    std::vector<std::pair<std::uint8_t, std::string>> modules;
    std::vector<std::pair<std::string, Fault>> faults;
    for (const auto& [option, value] : options) {
        if (option == "--dxl-baud") {
            const auto baud = number(value);
            // Zero is refused because `transfer_time` divides by the baud rate.
            if (!baud || *baud == 0) return core::fail("bad --dxl-baud " + value);
            settings.baud = *baud;
        } else if (option == "--dxl-buffer") {
            if (value != "flush" && value != "keep") return core::fail("--dxl-buffer is flush or keep");
            settings.buffer = value == "keep" ? Buffer::keep_unread : Buffer::flush_on_write;
        } else if (option == "--dxl-delay") {
            const auto delay = number(value);
            if (!delay || *delay > 255) return core::fail("bad --dxl-delay " + value);
            settings.return_delay = static_cast<std::uint8_t>(*delay);
        } else if (option == "--dxl" || option == "--dxl-fault") {
            const auto colon = value.find(':');
            if (colon == std::string::npos) return core::fail(fmt::format("{} takes WHO:WHAT, not {}", option, value));
            const auto who = value.substr(0, colon), what = value.substr(colon + 1);
            if (option == "--dxl") {
                const auto id = number(who);
                // Ids 0–253 only.
                if (!id || *id > 253) return core::fail("bad module id " + who);
                if (!find_kind(what)) return core::fail("unknown module kind " + what);
                modules.emplace_back(static_cast<std::uint8_t>(*id), what);
            } else {
                auto fault = parse_fault(what);
                if (!fault) return std::unexpected(fault.error());
                faults.emplace_back(who, *fault);
            }
        } else {
            return core::fail("unknown option " + option);
        }
    }
    auto bus = std::make_shared<DxlBus>(std::move(settings));
    // Modules are added after every option is parsed, so a fault naming an id applies whatever
    // order the options came in; a fault on an id without a module is ignored.
    for (const auto& [id, kind] : modules) bus->add(id, kind);
    for (const auto& [who, fault] : faults) {
        // "next=N" as the target queues the fault for the next N writes, e.g. next=3:silence.
        if (who.starts_with("next=")) {
            const auto count = number(std::string_view(who).substr(5));
            if (!count) return core::fail("bad fault count " + who);
            bus->fault_next(*count, fault);
        } else if (const auto id = number(who); id && *id <= 253) {
            bus->fault(static_cast<std::uint8_t>(*id), fault);
        } else {
            return core::fail("bad fault target " + who);
        }
    }
    return bus;
}

}  // namespace zuv::dxlsim
