// The latest-frame cell under a writer and concurrent readers, and GetFrame over it.

#include "rpc/message_codec.hpp"
#include "websocket/frame_cell.hpp"
#include "websocket/grpc_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zuv::websocket {
namespace {

// Wraps bytes into a Frame with shared, immutable data; the sizes default to 0.
Frame frame_of(std::string bytes, std::uint32_t w = 0, std::uint32_t h = 0) {
    return Frame{.data = std::make_shared<const std::string>(std::move(bytes)), .width = w, .height = h};
}

TEST(GetFrame, EmptyCellIsUnavailable) {
    // A cell that never had a store must give Unavailable, not an empty frame.
    const WebSocketGrpcService service{FrameCell{}};
    const auto reply = service.get_frame();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, rpc::Code::Unavailable);
    EXPECT_EQ(reply.error().message, "No frame available");
}

TEST(GetFrame, ServesTheLastStoredFrameToEveryCall) {
    FrameCell cell;
    const WebSocketGrpcService service{cell};
    // Only the second store counts: get_frame serves the latest frame, not a queue of them.
    cell.store(frame_of("\xFF\xD8" "first", 1, 2));
    cell.store(frame_of("\xFF\xD8" "second", 640, 480));
    const auto a = service.get_frame();
    const auto b = service.get_frame();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->jpeg_data(), "\xFF\xD8" "second");
    EXPECT_EQ(a->width(), 640u);
    EXPECT_EQ(a->height(), 480u);
    // Two calls with no store between them give replies identical byte for byte.
    EXPECT_EQ(a->SerializeAsString(), b->SerializeAsString());
}

TEST(GetFrame, ZeroSizesAreLeftOffTheWire) {
    FrameCell cell;
    cell.store(frame_of("\xFF\xD8\x01", 0, 0));
    const auto reply = WebSocketGrpcService{cell}.get_frame();
    ASSERT_TRUE(reply);
    // The expected five bytes are the three image bytes plus two ahead of them; no bytes for the
    // width or height follow.
    EXPECT_EQ(reply->SerializeAsString(), std::string("\x0A\x03\xFF\xD8\x01", 5));
}

TEST(FrameCell, CopiesShareOneSlotAndStoringDoesNotCopyTheBytes) {
    FrameCell writer;
    // The copy is made before anything is stored and still sees the later store, so copies share
    // one slot rather than a snapshot.
    const FrameCell reader = writer;
    EXPECT_EQ(reader.load(), nullptr);
    auto data = std::make_shared<const std::string>("\xFF\xD8" "xyz");
    writer.store(Frame{.data = data, .width = 3, .height = 4});
    const auto seen = reader.load();
    ASSERT_NE(seen, nullptr);
    // The stored frame holds the same string object the caller made, so a store shares the bytes
    // instead of copying them.
    EXPECT_EQ(seen->data.get(), data.get());
}

TEST(FrameCell, ASnapshotOutlivesItsReplacement) {
    FrameCell cell;
    cell.store(frame_of(std::string(1000, 'a'), 1, 1));
    // load returns shared ownership, so the held frame stays whole after the cell moves on to a
    // new one.
    const auto held = cell.load();
    cell.store(frame_of(std::string(1000, 'b'), 2, 2));
    EXPECT_EQ(*held->data, std::string(1000, 'a'));
    EXPECT_EQ(held->width, 1u);
    EXPECT_EQ(cell.load()->width, 2u);
}

// Every frame carries its sequence number in its sizes and its bytes; a reader that sees a frame
// whose parts disagree has seen a torn or released frame.
TEST(FrameCell, ConcurrentReadersSeeWholeFramesInOrder) {
    FrameCell cell;
    const WebSocketGrpcService service{cell};
    constexpr std::uint32_t kFrames = 20000;
    constexpr int kReaders = 4;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> backwards{0};
    std::atomic<long> loads{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        // Even-numbered readers check the cell directly, and odd-numbered ones check through
        // get_frame, so the service's copy into its reply is checked too.
        readers.emplace_back([&, r] {
            std::uint32_t last = 0;
            // The 60s deadline only stops a reader if done is somehow never seen.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!done.load() && std::chrono::steady_clock::now() < deadline) {
                std::uint32_t seq = 0;
                if (r % 2 == 0) {
                    const auto f = cell.load();
                    // Readers may start before the first store, when the cell is still empty.
                    if (!f) continue;
                    seq = f->width;
                    // A whole frame for sequence n has width and height n and 64 + n % 64 bytes,
                    // each byte equal to n & 0xFF. For example, n = 130 gives 66 bytes, each 0x82.
                    // Any mismatch counts as torn.
                    if (f->height != seq || f->data->size() != 64 + seq % 64 ||
                        f->data->find_first_not_of(static_cast<char>(seq & 0xFF)) != std::string::npos)
                        ++torn;
                } else {
                    const auto reply = service.get_frame();
                    if (!reply) continue;
                    seq = reply->width();
                    if (reply->height() != seq || reply->jpeg_data().size() != 64 + seq % 64 ||
                        reply->jpeg_data().find_first_not_of(static_cast<char>(seq & 0xFF)) != std::string::npos)
                        ++torn;
                }
                // The single writer stores increasing numbers, so a reader seeing a smaller one
                // after a larger one has seen the cell go backwards.
                if (seq < last) ++backwards;
                last = seq;
                ++loads;
            }
        });
    }
    for (std::uint32_t seq = 1; seq <= kFrames; ++seq) {
        cell.store(frame_of(std::string(64 + seq % 64, static_cast<char>(seq & 0xFF)), seq, seq));
    }
    // Set only after the last store, so readers keep loading for the whole run.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_GT(loads.load(), 0);
    // After every reader has joined, the cell holds the final frame.
    EXPECT_EQ(cell.load()->width, kFrames);
}

}  // namespace
}  // namespace zuv::websocket
