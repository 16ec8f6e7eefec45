// Bytes from an HTTP/2 client, after the connection preface, as one h2c connection's input to the
// gateway (gateway_peer.hpp): the session's frames, request heads and the router's Host and Origin
// rules, early answers and the drop of the rest of their bodies, body collection and extraction,
// and the backend call, answered 500 by refusing backends. Besides the sanitizers' checks: the
// gateway's output is a sequence of HTTP/2 frames that opens with its SETTINGS and names no stream
// a client could not have opened (the gateway opens none); only the last may be cut short, by
// the close.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/gateway_peer.hpp"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kFrameHeader = 9;
constexpr unsigned kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7;

void check_frames(std::string_view output) {
    bool first = true;
    while (output.size() >= kFrameHeader) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(output[i])); };
        const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
        const unsigned type = byte(3);
        const std::uint32_t stream = ((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
        if (first && (type != kSettings || stream != 0)) std::abort();
        first = false;
        const bool on_a_stream = type == kData || type == kHeaders || type == kRstStream;
        const bool on_the_connection = type == kSettings || type == kPing || type == kGoaway;
        if (on_a_stream && (stream == 0 || stream % 2 == 0)) std::abort();
        if (on_the_connection && stream != 0) std::abort();
        if (output.size() < kFrameHeader + length) return;  // cut short by the close
        output.remove_prefix(kFrameHeader + length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(kPreface);
    input.append(reinterpret_cast<const char*>(data), size);
    const std::string output = zuv::fuzz::gateway_conversation(input);
    // ZUV_FUZZ_SHOW=1 shows how much the gateway answered, when looking into an input.
    if (std::getenv("ZUV_FUZZ_SHOW") != nullptr) std::fprintf(stderr, "%zu bytes answered\n", output.size());
    check_frames(output);
    return 0;
}
