#pragma once
// Stand-ins for the navigation and vision managers, the two outside programs the gateway and the
// observer's telemetry call: gRPC servers of zuv.nav.NavigationManager (7 methods) and
// zuv.vis.VisionManager (5) that answer with plausible data, can be scripted per method (reply,
// status, delay) and record every request they receive. Tests use them in-process; the
// zuv_standin executable runs one beside the real services.

#include "core/error.hpp"
#include "rpc/server.hpp"
#include "rpc/status.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <google/protobuf/message.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::standins {

enum class Kind { Nav, Vision };

// "nav" or "vision": the name the stand-in gives the observer.
std::string_view service_name(Kind kind);
// "zuv.nav.NavigationManager" or "zuv.vis.VisionManager".
std::string_view service_path(Kind kind);
// The service's method names.
std::span<const std::string_view> methods(Kind kind);

// How one method answers.
struct Script {
    std::chrono::milliseconds delay{0};       // before answering; cut short when the call is cancelled
    std::optional<rpc::Status> status;        // answer with this status instead of a reply
    std::optional<std::string> reply;         // the encoded reply message; default: plausible data
};

struct Received {
    std::string method;   // "CommandTakeoff"
    std::string request;  // the request message's bytes as received
};

class Standin {
public:
    // Listens on `address` before it returns.
    static core::Result<std::shared_ptr<Standin>> start(boost::asio::any_io_executor executor, Kind kind,
                                                        const boost::asio::ip::tcp::endpoint& address);
    ~Standin();

    // Every call below is safe from any thread.
    void script(std::string_view method, Script script);
    void reply_with(std::string_view method, const google::protobuf::Message& reply);
    void clear_scripts();

    [[nodiscard]] std::vector<Received> received() const;
    // Waits until at least `count` calls have arrived, at most `limit`.
    bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const;
    // Calls whose delay was cut short by cancellation (the caller went away).
    [[nodiscard]] std::size_t cancelled() const;
    bool wait_for_cancelled(std::size_t count, std::chrono::milliseconds limit) const;

    [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const;
    void stop();

    // Printed for each received call when set (the executable reports calls on its output).
    void on_call(std::function<void(const Received&)> report);
    // Whether calls are kept for received(); a long-running stand-in keeps none.
    void keep_calls(bool keep);

private:
    struct State;
    explicit Standin(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The plausible reply of a method, encoded.
std::string default_reply(Kind kind, std::string_view method);

// An ImageData of height and width 1 whose encoded message is exactly `encoded_size` bytes (at least 8).
std::string image_of_encoded_size(std::size_t encoded_size);

}  // namespace zuv::standins
