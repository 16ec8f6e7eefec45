#pragma once
// An emulated Dynamixel 1.0 bus of add-on modules behind the simulated flight controller's
// passthrough codes: 0x3000 puts an instruction packet on the bus, 0x3001 takes what the bus has
// sent back. Each addressed module answers after its return delay, its bytes arriving one by one
// at the bus's baud rate. The flight controller's read waits for the answer owed to the last
// packet when that answer begins within the answer time-out (else it waits the time-out out), so
// a module answers each packet on its own however late the simulator takes the read up: a loaded
// machine can delay an answer, never empty it. Faults can be scripted per module or for the next
// transactions, and every packet sent and every answer taken is logged with its time, for tests
// to wait on. Thread-safe: the simulator calls write/read from its loop, tests everything else.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "dxlsim/modules.hpp"
#include "fcsim/model.hpp"

namespace zuv::dxlsim {

using Clock = std::chrono::steady_clock;

// What the flight controller does with bytes nobody has read when the next packet goes out.
enum class Buffer : std::uint8_t {
    flush_on_write,  // drops them: every transaction starts clean
    keep_unread,     // keeps them: a late answer is read by the next transaction
};

// A way for a module's answer to go wrong.
struct Fault {
    enum class Kind : std::uint8_t {
        silence,       // no answer
        error_byte,    // ERR = value
        bad_checksum,  // checksum off by one
        truncate,      // only the first `value` bytes
        bad_header,    // 0xFF 0xFE instead of 0xFF 0xFF
        wrong_id,      // answers as id + 1
        extra_bytes,   // `value` bytes 0xAA after the packet
        late,          // `value` ms later than due
    };
    Kind kind;
    std::uint32_t value = 0;
};

// "silence", "error=4", "checksum", "truncate=3", "header", "wrong_id", "extra=2", "late=20".
core::Result<Fault> parse_fault(std::string_view text);

struct LogEntry {
    enum class Kind : std::uint8_t { send, answer } kind;
    Clock::time_point at;
    Bytes bytes;  // the 0x3000 payload, or the 0x3001 answer
};

class DxlBus final : public fcsim::AddonBus {
public:
    struct Options {
        std::uint32_t baud = 1'000'000;
        Buffer buffer = Buffer::flush_on_write;
        // The return delay modules start with, in units of 2 us (register 5).
        std::uint8_t return_delay = 250;
        // Called with a line for every packet sent and answer taken (the executable prints it).
        std::function<void(const std::string&)> trace;
        // The bus's clock, and how the flight controller waits on it; tests may drive time themselves.
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        std::function<void(Clock::time_point)> sleep_until = [](Clock::time_point t) { std::this_thread::sleep_until(t); };
    };

    // How long after a packet has gone out the flight controller waits for an answer to begin:
    // past the longest return delay (510 us) and a first byte at 9600 baud.
    static constexpr std::chrono::microseconds answer_timeout{2000};

    DxlBus();
    explicit DxlBus(Options options);

    void set_buffer(Buffer buffer);

    // A module of `kind` at `id`, powered on (replacing one there). False for an unknown kind.
    bool add(std::uint8_t id, std::string_view kind);
    void remove(std::uint8_t id);
    std::vector<std::uint8_t> ids() const;
    // A module's register file (empty when there is none), and a way to change readings.
    Bytes registers(std::uint8_t id) const;
    void set_registers(std::uint8_t id, std::uint8_t address, const Bytes& bytes);

    // A fault for every answer of the module at `id` (nullopt clears it).
    void fault(std::uint8_t id, std::optional<Fault> fault);
    // A fault for the answers to the next `count` packets, whatever their module.
    void fault_next(std::size_t count, Fault fault);

    std::vector<LogEntry> log() const;
    void clear_log();
    // Whether entries are kept for log() (they are unless told): a bus that runs for hours under
    // load (scripts/run) keeps none, only their count.
    void keep_log(bool keep);
    // Waits until `count` entries have been logged since the start or the last clear, kept or not;
    // false on time-out.
    bool wait_log(std::size_t count, std::chrono::milliseconds timeout) const;

    // The time `bytes` take on the wire at the bus's baud rate (10 bits a byte).
    std::chrono::nanoseconds transfer_time(std::size_t bytes) const;

    void write(std::span<const std::uint8_t> packet) override;
    fcsim::Bytes read() override;

private:
    struct Module {
        const ModuleKind* kind;
        Bytes registers;
        std::optional<Fault> fault;
    };
    // Bytes on their way to the flight controller, each with its arrival time.
    struct InFlight {
        std::uint8_t byte;
        Clock::time_point at;
    };

    std::optional<Bytes> answer(const Bytes& packet);
    void record(LogEntry::Kind kind, Clock::time_point at, const Bytes& bytes);

    Options options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::uint8_t, Module> modules_;
    std::deque<Fault> next_faults_;
    std::deque<InFlight> incoming_;
    // Until when the next read waits: the last byte owed to the last packet, or its time-out.
    std::optional<Clock::time_point> hand_over_;
    std::vector<LogEntry> log_;
    std::size_t logged_ = 0;
    bool keep_log_ = true;
};

// The bus the simulator's command line asks for, from its "--dxl..." options in order:
//   --dxl ID:KIND          a module (repeatable)
//   --dxl-baud N           the bus's baud rate
//   --dxl-buffer flush|keep
//   --dxl-delay N          the modules' return delay register (2 us units)
//   --dxl-fault ID:FAULT   a fault for every answer of one module
//   --dxl-fault next=N:FAULT  a fault for the next N answers
core::Result<std::shared_ptr<DxlBus>> bus_from_options(const std::vector<std::pair<std::string, std::string>>& options,
                                                       std::function<void(const std::string&)> trace = {});

}  // namespace zuv::dxlsim
