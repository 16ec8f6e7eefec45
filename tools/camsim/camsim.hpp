#pragma once
// A camera for the WebSocket bridge to talk to: a WebSocket server on loopback that sends JPEG
// frames at a steady rate, records every message it receives (kind, bytes, time) and every raw
// opening handshake, and can be told to misbehave. It runs on a thread of its own, so in-process
// tests drive it from their own thread; every call below is thread-safe.

#include "websocket/client/connection.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zuv::camsim {

using Clock = std::chrono::steady_clock;

struct Received {
    websocket::client::MessageKind kind;
    std::string payload;
    Clock::time_point at;
    int connection = 0;  // 1 for the first accepted connection
};

struct Record {
    std::vector<Received> received;
    std::vector<std::string> handshakes;  // each request head exactly as read, blank line included
    std::vector<Clock::time_point> handshake_times;
    // "open N" when connection N is accepted, "end N" when its reading has ended, in order.
    std::vector<std::string> events;
    int connections = 0;                  // TCP connections accepted
    int sessions_ended = 0;               // connections whose reading has ended
};

// How an opening handshake is answered.
enum class Answer {
    upgrade,    // 101 with the right accept key
    status,     // another status (403 unless told), then the connection closes
    wrong_key,  // 101 with an accept key that does not match
    silence,    // nothing at all; the connection is held open
};

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    std::chrono::milliseconds interval{50};
    std::vector<std::string> frames;  // sent in turn; empty: none
    std::function<void(const Received&)> on_received;  // called on the emulator's thread
    // Called on the emulator's thread with a connection's number when it is accepted (`opened`)
    // and, once upgraded, when its reading has ended.
    std::function<void(int connection, bool opened)> on_connection;
};

// The images in `dir` (every *.jpg, by name), or the emulator's own set when `dir` is empty.
std::vector<std::string> load_frames(const std::string& dir = {});

class CameraSim {
public:
    // Listens before it returns; throws std::system_error when it cannot.
    explicit CameraSim(Options options);
    ~CameraSim();
    CameraSim(const CameraSim&) = delete;
    CameraSim& operator=(const CameraSim&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::string url(const std::string& path = "/") const;

    // For the connections that come next.
    void answer_with(Answer answer, int status = 403);
    // Frames on or off, for the current connection too (off: silent, still reading and answering).
    void set_streaming(bool on);

    // On the current connection.
    void freeze();  // stops sending and reading: not even pongs go out
    void send(websocket::client::MessageKind kind, std::string payload);
    // The payload as `pieces` frames of a binary message; a ping between each two when asked.
    void send_fragmented(std::string payload, std::size_t pieces, bool ping_between = false);
    void send_raw(std::string bytes);
    void close(std::uint16_t code = 1000);  // a close frame; TCP ends once the reply is read
    void end_tcp();                         // TCP ends without a close frame
    void reset();                           // TCP reset

    void stop_listening();
    void start_listening();  // the same address again

    // Whether messages, handshakes and events are kept in the record (they are unless told): a
    // camera that runs for hours (scripts/run) keeps none; `connections` and `sessions_ended`
    // still count.
    void keep_record(bool keep);
    [[nodiscard]] Record record() const;
    // Waits until `done` holds for the record; false when `timeout` passes first.
    bool wait_until(const std::function<bool(const Record&)>& done, std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zuv::camsim
