#pragma once
// The gateway's HTTP server in-process, on a free port, in front of the navigation and vision
// stand-ins (MSP and DXL point where a test says, else at a port where nothing listens), and a plain HTTP/1.1 client
// that sends exactly the bytes a test gives it.

#include "core/addresses.hpp"
#include "gateway/router.hpp"
#include "standins/standin.hpp"
#include "support/test_runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zuv::gateway::test {

// Nothing listens here in the tests' network namespace.
inline boost::asio::ip::tcp::endpoint nowhere() { return core::loopback6(9); }

class Gateway {
public:
    // The MSP and DXL clients point at `msp` and `dxl` (nowhere unless given).
    explicit Gateway(boost::asio::ip::tcp::endpoint msp = nowhere(), boost::asio::ip::tcp::endpoint dxl = nowhere());
    ~Gateway();
    [[nodiscard]] const boost::asio::ip::tcp::endpoint& address() const { return address_; }
    [[nodiscard]] std::string url(const std::string& path) const;
    standins::Standin& nav() { return *nav_; }
    standins::Standin& vision() { return *vision_; }
    // Stops the vision stand-in, or starts a new one on the same port.
    void stop_vision();
    void start_vision();

private:
    test_support::Runtime runtime_;
    std::shared_ptr<standins::Standin> nav_;
    std::shared_ptr<standins::Standin> vision_;
    boost::asio::ip::tcp::endpoint vision_address_;
    boost::asio::ip::tcp::endpoint address_;
};

struct Reply {
    int status = 0;
    unsigned version = 11;
    std::map<std::string, std::string> headers;  // lower-case names; repeated names joined by "\n"
    std::string body;
    [[nodiscard]] bool has(const std::string& name) const { return headers.contains(name); }
    [[nodiscard]] std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One client connection; every read is bounded in time (an answer that never comes fails the test).
class Client {
public:
    explicit Client(const boost::asio::ip::tcp::endpoint& to);
    void send(std::string_view bytes);
    // Reads one answer (no body for an answer to HEAD).
    Reply read(bool head_request = false);
    // True once the server has closed its side (nothing more to read).
    bool closed_by_peer();
    void close();

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// One request on a connection of its own.
Reply send_once(const boost::asio::ip::tcp::endpoint& to, std::string_view request, bool head_request = false);

// "POST path HTTP/1.1" with Host, the given extra header lines and a Content-Length body.
std::string post(const std::string& path, std::string_view body,
                 const std::string& content_type = "application/json", const std::string& extra = "");
std::string get(const std::string& path, const std::string& extra = "", const std::string& method = "GET");

// Runs a command and returns its standard output (bounded by the command's own --max-time).
std::string run_command(const std::string& command);

}  // namespace zuv::gateway::test
