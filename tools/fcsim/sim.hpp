#pragma once
// A simulated INAV flight controller speaking MSP over TCP or a pseudo-terminal. It runs its own
// event loop on a thread of its own; every public function may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "fcsim/model.hpp"
#include "fcsim/script.hpp"

namespace zuv::fcsim {

// One frame the simulator received, as decoded.
struct Received {
    std::uint16_t code = 0;
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    std::uint8_t direction = 0;
    bool crc_error = false;
    Bytes payload;
};

class FcSim {
public:
    struct Options {
        std::string board_identifier = "TQ58";
        // Called with a one-line description of every frame received (the executable prints it).
        std::function<void(const std::string&)> trace;
    };

    FcSim();
    explicit FcSim(Options options);
    ~FcSim();
    FcSim(const FcSim&) = delete;
    FcSim& operator=(const FcSim&) = delete;

    // Listens on "ip:port" ("[ip6]:port"); port 0 picks a free one. Returns the bound port.
    core::Result<std::uint16_t> listen_tcp(std::string_view address);
    // Stops accepting new connections; open ones stay.
    void stop_listening();
    // Opens a pseudo-terminal pair and serves its master side; returns the path of the other side,
    // which a serial client opens like a port.
    core::Result<std::string> open_pty();

    void script(std::uint16_t code, Behaviour behaviour);
    core::Result<void> script(std::string_view text);
    void clear_scripts();

    std::vector<Received> received() const;
    // Frames received since the start or the last clear, kept or not.
    std::size_t received_count() const;
    void clear_received();
    // Whether frames are kept for received() (they are unless told): a simulator that runs for
    // hours under load (scripts/run) keeps none, only their count.
    void keep_received(bool keep);
    // Waits until at least `count` frames have been received in all; false on time-out.
    bool wait_received(std::size_t count, std::chrono::milliseconds timeout) const;
    // Connections accepted so far (TCP), and a wait for that number to be reached.
    std::size_t accepted() const;
    bool wait_accepted(std::size_t count, std::chrono::milliseconds timeout) const;
    // Closes every open TCP connection, as a flight controller that goes away would.
    void drop_connections();
    // Connections (TCP or pseudo-terminal) whose peer has gone or that were closed, and a wait.
    std::size_t ended() const;
    bool wait_ended(std::size_t count, std::chrono::milliseconds timeout) const;

    void set_addon_bus(std::shared_ptr<AddonBus> bus);
    // Runs `f` on the model under the simulator's lock.
    template <typename F>
    auto with_model(F&& f) {
        std::lock_guard lock(mutex_);
        return f(model_);
    }

    // What to write in answer to one request (internal to the serving loop).
    struct Plan;
    Plan plan(const Received& request);
    void connection_ended();

private:
    struct Impl;

    Options options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    FcModel model_;
    std::map<std::uint16_t, Behaviour> scripts_;
    std::vector<Received> received_;
    std::size_t received_count_ = 0;
    bool keep_received_ = true;
    std::size_t accepted_ = 0;
    std::size_t ended_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zuv::fcsim
