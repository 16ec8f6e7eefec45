#pragma once
// A simulated ESP32 pin board on TCP: 4-byte requests (op 1 write, 2 read; pin index; value),
// 3-byte replies (status, value). Pins 0 to 2 keep their values across connections; a bad op
// answers status 1, a bad pin index status 2. Scripts make it misbehave on cue (script.hpp).
// It records every byte it receives with the connection's number (from 1, in order of accept)
// and the largest number of requests outstanding at once over all connections: received whole,
// not yet answered or refused. It runs its own event loop on a thread of its own; every public
// function may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "esp32sim/script.hpp"

namespace zuv::esp32sim {

inline constexpr std::size_t kPins = 3;

// Bytes as they arrived on one connection, one entry per read.
struct Chunk {
    std::size_t connection = 0;
    Bytes bytes;
};

struct SeenRequest {
    std::size_t connection = 0;
    std::uint32_t number = 0;  // over all connections, from 1
    Bytes bytes;               // the 4 request bytes
};

class Esp32Sim {
public:
    struct Options {
        // Called on the loop's thread, outside every lock, with a one-line description of each
        // request as it is received (the executable prints it). Ends with the simulator.
        std::function<void(const std::string&)> trace;
    };

    Esp32Sim();
    explicit Esp32Sim(Options options);
    ~Esp32Sim();
    Esp32Sim(const Esp32Sim&) = delete;
    Esp32Sim& operator=(const Esp32Sim&) = delete;

    // Listens on "ip:port" ("[ip6]:port"); port 0 picks a free one. Returns the bound port.
    core::Result<std::uint16_t> listen_tcp(std::string_view address);
    // Stops accepting; open connections stay.
    void stop_listening();
    // Closes every open connection, as a board that restarts would; keeps listening.
    void drop_connections();

    void script(Script s);
    core::Result<void> script(std::string_view text);
    void clear_scripts();

    std::uint16_t pin(std::size_t index) const;
    void set_pin(std::size_t index, std::uint16_t value);

    std::vector<Chunk> received() const;
    // Every byte received on one connection, in order.
    Bytes received_on(std::size_t connection) const;
    std::vector<SeenRequest> requests() const;
    // Whether bytes and requests are kept for the three above (they are unless told): a board
    // that runs for hours under load (scripts/run) keeps none; requests are still numbered and
    // counted for wait_requests.
    void keep_received(bool keep);
    std::size_t max_outstanding() const;
    // Replies written whole.
    std::size_t replies() const;
    std::size_t accepted() const;
    // Connections that have ended, by either side.
    std::size_t ended() const;

    // Bounded waits for the counts above to reach `count`; false on time-out.
    bool wait_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    bool wait_replies(std::size_t count, std::chrono::milliseconds timeout) const;
    bool wait_accepted(std::size_t count, std::chrono::milliseconds timeout) const;
    bool wait_ended(std::size_t count, std::chrono::milliseconds timeout) const;

    // Internal to the serving loop.
    struct Impl;

private:
    template <class F>
    bool wait_until(F done, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, done);
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zuv::esp32sim
