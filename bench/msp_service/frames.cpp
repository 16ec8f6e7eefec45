// Writes the bytes of the GetAttitude benchmark: the request body (one gRPC frame holding an
// empty GetDataRequest), the one reply every call must get (the frame of the Attitude the
// simulator is scripted to report), and prints the MSP payload that script answers with.
// The reply is encoded by libprotobuf, not by our codec, so it is an independent expectation.
//
//   msp_service_frames DIR     writes DIR/request.bin and DIR/reply.bin, prints the payload hex

#include "msp.pb.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Negative roll: its varint takes ten bytes, so a sign extension fault changes the reply.
constexpr std::int16_t roll = -25, pitch = 12, yaw = 217;

std::string grpc_frame(const std::string& message) {
    const auto length = static_cast<std::uint32_t>(message.size());
    std::string frame{'\0', static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                      static_cast<char>(length >> 8), static_cast<char>(length)};
    return frame + message;
}

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) std::fprintf(stderr, "msp_service_frames: cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];

    zuv::msp::Attitude attitude;
    attitude.set_roll(roll);
    attitude.set_pitch(pitch);
    attitude.set_yaw(yaw);
    if (!write_file(dir + "/request.bin", grpc_frame(zuv::msp::GetDataRequest{}.SerializeAsString())) ||
        !write_file(dir + "/reply.bin", grpc_frame(attitude.SerializeAsString())))
        return 1;

    // The reply payload of MSP code 108: three little-endian 16-bit values.
    for (const std::int16_t v : {roll, pitch, yaw}) {
        const auto u = static_cast<std::uint16_t>(v);
        std::printf("%02X%02X", u & 0xFFu, u >> 8);
    }
    std::printf("\n");
    return 0;
}
