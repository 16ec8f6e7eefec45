/*
 * Tests of the MSP codec: the CRC-8 DVB-S2 routine, the frame encoders and the streaming
 * MspDecoder. Encoded frames are fed back through a fresh decoder to check the round trip. The
 * decoder is also given input that is cut at every offset, joined, prefixed with garbage or too
 * large. It must keep frame order and find the next good frame again after bad bytes. It must mark
 * a bad checksum without dropping the frame, and log a warning when a payload goes over its limit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "support/log_capture.hpp"
#include "msp/codec/crc.hpp"
#include "msp/codec/decode.hpp"
#include "msp/codec/encode.hpp"

namespace zuv::msp::codec {
namespace {

using test_support::LogCapture;

// Keeps only the low byte of each int, so character literals such as '$' and numbers such as 0xD3
// can be mixed in one list.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// A fixed payload where byte i is (i*7+3) mod 256, so 3, 10, 17 and so on. Payloads of different
// lengths and positions can then be told apart.
Bytes pattern(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return out;
}

// "123456789" is the usual CRC check input, and 0xBC is the CRC-8/DVB-S2 check value from a zero
// start. Table entry 1 equals the polynomial 0xD5, and entry 0 must be zero.
TEST(Crc8DvbS2, CheckValueAndTable) {
    const std::string check = "123456789";
    const auto* data = reinterpret_cast<const std::uint8_t*>(check.data());
    EXPECT_EQ(crc8_dvb_s2(0, std::span(data, check.size())), 0xBC);
    EXPECT_EQ(detail::crc8_dvb_s2_table[1], 0xD5);
    EXPECT_EQ(detail::crc8_dvb_s2_table[0], 0x00);
}

TEST(Encode, GoldenRequests) {
    Bytes scratch;
    // A v1 request is '$' 'M' '<', then size 0 and code 108 (0x6C). The checksum is size XOR code
    // XOR payload, so 0x00^0x6C = 0x6C.
    EXPECT_EQ(encode_v1(scratch, 108, {}), bytes({0x24, 0x4D, 0x3C, 0x00, 0x6C, 0x6C}));
    // A v2 frame has the flags byte, then the code in little-endian order (0x01 0x1F), then a
    // two-byte size and a CRC over everything after '<'.
    EXPECT_EQ(encode_v2(scratch, 0x1F01, {}, 0).value(), bytes({0x24, 0x58, 0x3C, 0x00, 0x01, 0x1F, 0x00, 0x00, 0x99}));
    const Bytes heading = bytes({0x5A, 0x00});
    // encode_set writes a v2 frame whose flags byte is 0x01, then code 211 (0xD3), size 2, the
    // payload and a CRC of 0x31.
    EXPECT_EQ(encode_set(scratch, 211, heading).value(),
              bytes({0x24, 0x58, 0x3C, 0x01, 0xD3, 0x00, 0x02, 0x00, 0x5A, 0x00, 0x31}));
}

// Each frame is built in the caller's scratch buffer and returned as a copy sized to the frame.
// The scratch storage is reused, so its data pointer does not move.
TEST(Encode, ReturnsExactCopyAndReusesScratch) {
    Bytes scratch;
    scratch.reserve(512);
    const auto* storage = scratch.data();
    const Bytes first = encode_v1(scratch, 101, pattern(20));
    // The 6 bytes are '$', 'M', '<', size, code and checksum; the 20 payload bytes come after
    // them.
    EXPECT_EQ(first.size(), 6u + 20u);
    EXPECT_EQ(first.capacity(), first.size());
    const Bytes second = encode_v1(scratch, 1, {});
    EXPECT_EQ(second.size(), 6u);
    EXPECT_EQ(scratch.data(), storage);
}

// encode_get picks v1 ('M') only while both the code and the payload length are at most 254. A
// code of 255 or above, or a payload of 255 bytes or more, gives v2 ('X').
TEST(Encode, GetFrameChoice) {
    struct Case {
        std::uint16_t code;
        std::size_t payload;
        std::uint8_t version_mark;
    };
    const Case cases[] = {
        {108, 0, 'M'}, {254, 254, 'M'}, {255, 0, 'X'}, {0x1F01, 0, 'X'}, {108, 255, 'X'}, {1, 65535, 'X'},
    };
    Bytes scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " payload " << c.payload);
        const auto frame = encode_get(scratch, c.code, pattern(c.payload));
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ((*frame)[1], c.version_mark);
        if (c.version_mark == 'X') {
            EXPECT_EQ((*frame)[3], 0) << "GETs carry flags 0";
        }
        MspDecoder decoder;
        // Only payloads within max_payload are decoded back, because the decoder refuses larger
        // ones.
        if (c.payload <= max_payload) {
            const auto frames = decoder.feed(*frame);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].code, c.code);
            EXPECT_EQ(frames[0].payload, pattern(c.payload));
            EXPECT_FALSE(frames[0].crc_error);
        }
    }
}

TEST(Encode, OversizedPayloads) {
    Bytes scratch;
    const Bytes huge = pattern(65536);
    // 65536 bytes do not fit v2's 16-bit size. encode_get reports its own text, while encode_set
    // passes on the text of the failed narrowing; 65535 bytes still encode.
    EXPECT_EQ(encode_get(scratch, 108, huge).error().display(), "Size of data over that max of MSP v2 (65535 bytes)");
    EXPECT_EQ(encode_set(scratch, 11, huge).error().display(), "out of range integral type conversion attempted");
    EXPECT_TRUE(encode_set(scratch, 11, pattern(65535)).has_value());
}

TEST(Decode, V1ReplyAndChecksumMark) {
    // The checksum is 0x02^0x6C^0x01^0x02 = 0x6D. Changing it to 0x6E below still yields the
    // frame, with crc_error set, from the same decoder.
    const Bytes good = bytes({'$', 'M', '>', 0x02, 0x6C, 0x01, 0x02, 0x6D});
    MspDecoder decoder;
    auto frames = decoder.feed(good);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].code, 108);
    EXPECT_EQ(frames[0].payload, bytes({0x01, 0x02}));
    EXPECT_FALSE(frames[0].crc_error);
    EXPECT_FALSE(frames[0].is_error);
    EXPECT_EQ(frames[0].direction, '>');
    EXPECT_EQ(frames[0].version, 1);

    Bytes bad = good;
    bad.back() = 0x6E;
    frames = decoder.feed(bad);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].code, 108);
    EXPECT_EQ(frames[0].payload, bytes({0x01, 0x02}));
    EXPECT_TRUE(frames[0].crc_error);
}

TEST(Decode, DirectionMarks) {
    // Each direction mark is tried in both versions. is_error is set only for dir_error, and the
    // mark is kept in direction.
    for (std::uint8_t direction : {dir_request, dir_reply, dir_error}) {
        for (bool v2 : {false, true}) {
            SCOPED_TRACE(testing::Message() << "direction " << char(direction) << " v2 " << v2);
            Bytes wire;
            if (v2) {
                ASSERT_TRUE(append_v2(wire, direction, 0, 0x2002, pattern(3)).has_value());
            } else {
                append_v1(wire, direction, 110, pattern(3));
            }
            MspDecoder decoder;
            const auto frames = decoder.feed(wire);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].is_error, direction == dir_error);
            EXPECT_FALSE(frames[0].crc_error);
            EXPECT_EQ(frames[0].direction, direction);
        }
    }
}

// A zero-length payload goes from the size field straight to the checksum. Both frames come out of
// one feed, and the decoder ends idle.
TEST(Decode, EmptyPayloadGoesStraightToChecksum) {
    MspDecoder decoder;
    Bytes wire;
    append_v1(wire, dir_reply, 5, {});
    ASSERT_TRUE(append_v2(wire, dir_reply, 0, 0x3001, {}).has_value());
    const auto frames = decoder.feed(wire);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].code, 5);
    EXPECT_TRUE(frames[0].payload.empty());
    EXPECT_EQ(frames[1].code, 0x3001);
    EXPECT_TRUE(frames[1].payload.empty());
    EXPECT_FALSE(frames[0].crc_error || frames[1].crc_error);
    EXPECT_TRUE(decoder.idle());
}

TEST(Decode, JumboFrame) {
    const Bytes payload = pattern(300);
    // A size byte of 255 marks a jumbo v1 frame. The real length follows in little-endian order,
    // 300 = 0x2C 0x01, and the XOR checksum covers 255, the code, both length bytes and the
    // payload.
    Bytes wire = bytes({'$', 'M', '>', 255, 48, 300 & 0xFF, 300 >> 8});
    wire.insert(wire.end(), payload.begin(), payload.end());
    std::uint8_t sum = 255 ^ 48 ^ (300 & 0xFF) ^ (300 >> 8);
    for (auto b : payload) sum ^= b;
    wire.push_back(sum);

    Bytes appended;
    append_v1_jumbo(appended, dir_reply, 48, payload);
    EXPECT_EQ(appended, wire);

    MspDecoder decoder;
    const auto frames = decoder.feed(wire);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].code, 48);
    EXPECT_EQ(frames[0].payload, payload);
    EXPECT_FALSE(frames[0].crc_error);
}

TEST(Decode, PayloadLimit) {
    struct Case {
        bool v2;
        std::size_t length;
        bool accepted;
        const char* warning;
    };
    // 4096 bytes are accepted and 4097 are dropped with a warning, for both the v2 and the jumbo
    // v1 length fields.
    const Case cases[] = {
        {true, 4096, true, nullptr},
        {true, 4097, false, "V2 payload слишком большой: 4097 байт, сброс"},
        {false, 4096, true, nullptr},
        {false, 4097, false, "V1 JUMBO payload слишком большой: 4097 байт, сброс"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "v2 " << c.v2 << " length " << c.length);
        Bytes wire;
        const Bytes payload = pattern(c.length);
        if (c.v2) {
            ASSERT_TRUE(append_v2(wire, dir_reply, 0, 0x3001, payload).has_value());
        } else {
            append_v1_jumbo(wire, dir_reply, 48, payload);
        }
        // A good frame right behind shows where the decoder resynchronises.
        append_v1(wire, dir_reply, 1, bytes({0, 2, 5}));

        LogCapture log;
        MspDecoder decoder;
        const auto frames = decoder.feed(wire);
        const std::string text = log.take();
        if (c.accepted) {
            ASSERT_EQ(frames.size(), 2u);
            EXPECT_EQ(frames[0].payload.size(), c.length);
            EXPECT_FALSE(frames[0].crc_error);
            EXPECT_EQ(text.find("слишком большой"), std::string::npos);
        } else {
            EXPECT_THAT(text, testing::HasSubstr(c.warning));
            // Only the last frame is checked: it shows the decoder found the trailing good frame
            // after dropping the large one.
            ASSERT_FALSE(frames.empty());
            EXPECT_EQ(frames.back().code, 1);
            EXPECT_EQ(frames.back().payload, bytes({0, 2, 5}));
        }
    }
}

TEST(Decode, SplitFeedsAtEveryPosition) {
    Bytes wire;
    append_v1(wire, dir_reply, 108, pattern(6));
    ASSERT_TRUE(append_v2(wire, dir_reply, 0, 0x2220, pattern(24)).has_value());
    append_v1_jumbo(wire, dir_reply, 46, pattern(260));
    // Every cut point from 0 to the full length is tried, empty halves included. Partial headers
    // and payloads must carry over from one feed call to the next.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        MspDecoder decoder;
        auto frames = decoder.feed(std::span(wire).first(cut));
        const auto rest = decoder.feed(std::span(wire).subspan(cut));
        frames.insert(frames.end(), rest.begin(), rest.end());
        ASSERT_EQ(frames.size(), 3u) << "cut at " << cut;
        EXPECT_EQ(frames[0].code, 108);
        EXPECT_EQ(frames[1].code, 0x2220);
        EXPECT_EQ(frames[1].payload, pattern(24));
        EXPECT_EQ(frames[2].payload, pattern(260));
        for (const auto& f : frames) EXPECT_FALSE(f.crc_error) << "cut at " << cut;
    }
    // One byte at a time.
    MspDecoder decoder;
    std::vector<MspFrame> frames;
    // The second feed overload appends frames to a vector the caller owns, so frames found across
    // many one-byte feeds add up.
    for (auto b : wire) decoder.feed(std::span(&b, 1), frames);
    ASSERT_EQ(frames.size(), 3u);
}

TEST(Decode, TwoFramesInOneRunInOrder) {
    Bytes wire;
    append_v1(wire, dir_reply, 108, pattern(6));
    append_v1(wire, dir_reply, 109, pattern(10));
    MspDecoder decoder;
    const auto frames = decoder.feed(wire);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].code, 108);
    EXPECT_EQ(frames[1].code, 109);
}

TEST(Decode, GarbageIsSkippedAndResynchronises) {
    // The garbage has a lone 'M', a '$' followed by 'Q', and a '$M' with an unknown direction '?'.
    // None of them may swallow the real frame that follows.
    Bytes wire = bytes({0x00, 'M', 0xFF, '$', 'Q', '$', 'M', '?', 0x13});
    append_v1(wire, dir_reply, 102, pattern(18));
    MspDecoder decoder;
    const auto frames = decoder.feed(wire);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].code, 102);
    EXPECT_EQ(frames[0].payload, pattern(18));
}

TEST(Decode, DollarInsideHeaderRestartsTheFrame) {
    // A stray '$' right before a frame must not cost the frame: "$$M..." and "$M$M..." decode.
    for (const Bytes& prefix : {bytes({'$'}), bytes({'$', 'M'}), bytes({'$', 'X'})}) {
        Bytes wire = prefix;
        append_v1(wire, dir_reply, 108, pattern(6));
        MspDecoder decoder;
        const auto frames = decoder.feed(wire);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].code, 108);
        EXPECT_FALSE(frames[0].crc_error);
    }
}

TEST(Decode, ResetDropsPartialFrame) {
    Bytes wire;
    append_v1(wire, dir_reply, 108, pattern(6));
    MspDecoder decoder;
    // Seven bytes are the five-byte v1 header plus two payload bytes, so the decoder is left
    // partway through a frame.
    EXPECT_TRUE(decoder.feed(std::span(wire).first(7)).empty());
    EXPECT_FALSE(decoder.idle());
    decoder.reset();
    EXPECT_TRUE(decoder.idle());
    // After reset, the rest of the payload and the checksum must not finish the old frame. A full
    // frame fed afterwards decodes.
    EXPECT_TRUE(decoder.feed(std::span(wire).subspan(7)).empty());
    EXPECT_EQ(decoder.feed(wire).size(), 1u);
}

TEST(Decode, V2FlagsAreCoveredByChecksum) {
    Bytes wire;
    ASSERT_TRUE(append_v2(wire, dir_request, flag_no_reply, 200, pattern(8)).has_value());
    MspDecoder decoder;
    auto frames = decoder.feed(wire);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].flags, flag_no_reply);
    EXPECT_FALSE(frames[0].crc_error);
    // Byte 3 is the v2 flags byte. The CRC covers it, so flipping one bit there sets crc_error.
    wire[3] ^= 0x02;  // flip a flag bit: the checksum must catch it
    frames = decoder.feed(wire);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].crc_error);
}

}  // namespace
}  // namespace zuv::msp::codec
