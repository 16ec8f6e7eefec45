// The MSP frame decoder on arbitrary bytes from the flight controller's side. Besides the
// sanitizers' checks: a stream cut anywhere into two feeds decodes to the same frames as the
// whole, and no frame carries more than the largest payload accepted.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "msp/codec/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zuv::msp::codec::MspDecoder;
    const std::span<const std::uint8_t> bytes(data, size);
    MspDecoder whole;
    const auto expected = whole.feed(bytes);
    for (const auto& frame : expected) {
        if (frame.payload.size() > zuv::msp::codec::max_payload) std::abort();
    }
    if (size == 0) return 0;
    const std::size_t cut = data[0] % size;
    MspDecoder split;
    auto frames = split.feed(bytes.first(cut));
    split.feed(bytes.subspan(cut), frames);
    if (frames != expected) std::abort();
    return 0;
}
