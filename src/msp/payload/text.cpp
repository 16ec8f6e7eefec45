#include "msp/payload/text.hpp"

namespace zuv::msp::payload {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Lead {
    int continuation;    // bytes that must follow; -1 for a byte that cannot start a sequence
    std::uint8_t lower;  // bounds of the first continuation byte; later ones are 80..BF
    std::uint8_t upper;
};

constexpr Lead classify(std::uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
    if (b == 0xE0) return {2, 0xA0, 0xBF};  // no overlong forms
    if (b == 0xED) return {2, 0x80, 0x9F};  // no surrogates
    if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
    if (b == 0xF0) return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
    if (b == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
    return {-1, 0, 0};
}

}  // namespace

std::string lossy_utf8(Bytes bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const Lead lead = classify(b);
        if (lead.continuation < 0) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        // Consume the longest prefix that can still become a well-formed sequence; if it
        // cannot be completed, that prefix is one maximal subpart and one replacement.
        std::size_t j = i + 1;
        bool complete = true;
        for (int k = 0; k < lead.continuation; ++k, ++j) {
            const std::uint8_t lo = k == 0 ? lead.lower : 0x80;
            const std::uint8_t hi = k == 0 ? lead.upper : 0xBF;
            if (j >= n || bytes[j] < lo || bytes[j] > hi) {
                complete = false;
                break;
            }
        }
        if (complete) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
        } else {
            out.append(kReplacement);
        }
        i = j;
    }
    return out;
}

}  // namespace zuv::msp::payload
