#pragma once
// Shared helpers for the link tests: a simulator on loopback and small frame utilities.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "fcsim/sim.hpp"
#include "msp/codec/decode.hpp"
#include "msp/codec/encode.hpp"
#include "support/eventually.hpp"

namespace zuv::msp::test {

// The bound of a wait for what the simulator sees (a connection, a frame, an end).
inline constexpr auto kBound = test_support::kEventually;

// A TCP port on 127.0.0.1 that nothing listens on (bound briefly, then released).
inline std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

inline codec::Bytes get_frame(std::uint16_t code) {
    codec::Bytes scratch;
    return codec::encode_get(scratch, code, {}).value();
}

// Decodes `bytes` whole.
inline std::vector<codec::MspFrame> decode_all(std::span<const std::uint8_t> bytes) {
    codec::MspDecoder decoder;
    return decoder.feed(bytes);
}

// A reply watch that is satisfied by the first complete frame of `code`.
struct FrameWatch {
    explicit FrameWatch(std::uint16_t code) : code(code) {}
    bool operator()(std::span<const std::uint8_t> chunk) {
        decoder.feed(chunk, frames);
        for (const auto& f : frames) {
            if (f.code == code && f.direction != codec::dir_request) return true;
        }
        return false;
    }
    std::uint16_t code;
    codec::MspDecoder decoder;
    std::vector<codec::MspFrame> frames;
};

}  // namespace zuv::msp::test
