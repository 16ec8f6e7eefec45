// Writes the benchmark's request body: one gRPC message frame (uncompressed flag, 4-byte
// big-endian length) holding an EchoMsg whose payload is SIZE bytes. The same file is sent to
// every server, and an echo reply body is byte-for-byte the same frame.
//
//   grpc_echo_body SIZE OUT

#include "echo.pb.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SIZE OUT\n", argv[0]);
        return 2;
    }
    const std::string_view size_text = argv[1];
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    if (ec != std::errc{} || end != size_text.data() + size_text.size() || size > (1u << 20)) {
        std::fprintf(stderr, "%s: SIZE must be a byte count up to 1 MiB\n", argv[0]);
        return 2;
    }

    zuvbench::EchoMsg msg;
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
    msg.set_payload(std::move(payload));
    const std::string encoded = msg.SerializeAsString();

    std::string frame(5, '\0');
    const auto length = static_cast<std::uint32_t>(encoded.size());
    frame[1] = static_cast<char>(length >> 24);
    frame[2] = static_cast<char>(length >> 16);
    frame[3] = static_cast<char>(length >> 8);
    frame[4] = static_cast<char>(length);
    frame += encoded;

    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
