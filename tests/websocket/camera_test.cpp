// The camera connection and the frame reader against the camera emulator: the handshake on the
// wire, connection failures, which messages become frames, the size limits, the endings and the
// liveness limit.

#include "camsim/camsim.hpp"
#include "websocket/camera.hpp"
#include "websocket/jpeg.hpp"
#include "websocket/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace zuv::websocket {
namespace {

using namespace std::chrono_literals;
using client::MessageKind;
using testing::eventually;
using testing::start;

// The largest message the reader accepts: the oversized test expects a refusal that reports 524289
// > 524288, while a message of exactly this size is stored.
constexpr std::size_t kLimit = 524288;

// Builds a payload of size bytes that begins with the JPEG start marker FF D8, with fill after it.
// For example, image(3) gives FF D8 'i'. A size of 1 keeps only FF, and size 0 would write past an
// empty string.
std::string image(std::size_t size, char fill = 'i') {
    std::string bytes(size, fill);
    bytes[0] = '\xFF';
    if (size > 1) bytes[1] = '\xD8';
    return bytes;
}

class CameraTest : public ::testing::Test {
protected:
    // Streaming starts switched off, so each test decides every message the camera sends; only the
    // streaming test turns it on.
    CameraTest() : sim(options()) { sim.set_streaming(false); }

    static camsim::Options options() {
        camsim::Options o;
        o.frames = camsim::load_frames();
        o.interval = 20ms;
        return o;
    }

    // Connects to the emulator and waits until the greeting from this very connection has been
    // recorded. A failed connect becomes an exception carrying the error's display text, so a test
    // stops at the first step that went wrong.
    client::Session connect(const std::string& path = "/") {
        auto session = rt.run(connect_camera(sim.url(path), settings));
        if (!session) throw std::runtime_error(session.error().display());
        // The emulator takes the greeting only once the connection is its current one, so faults
        // scripted from here on reach this connection.
        const int number = sim.record().connections;
        // The record's connection count read just after connecting is this connection's number, so
        // a greeting left over from an earlier connection in the same test cannot satisfy the
        // wait.
        if (!sim.wait_until([number](const camsim::Record& r) {
                return std::ranges::any_of(r.received, [&](const auto& m) { return m.connection == number; });
            }, 10s))
            throw std::runtime_error("the greeting did not arrive");
        return std::move(*session);
    }

    // Waits until the reader has taken everything sent before: the camera's ping is answered only
    // once the reader has come back for the next message.
    bool reader_caught_up() {
        // Each call uses a fresh mark, so a pong answering an earlier call's ping cannot end this
        // wait too soon.
        const std::string mark = std::to_string(++marks);
        sim.send(MessageKind::ping, mark);
        return sim.wait_until(
            [&](const camsim::Record& r) {
                return std::ranges::any_of(r.received, [&](const auto& m) { return m.kind == MessageKind::pong && m.payload == mark; });
            },
            10s);
    }

    // rt runs the client's coroutines for the test; the reader that start launches on it keeps
    // running across the assertions below.
    test_support::Runtime rt;
    camsim::CameraSim sim;
    client::Settings settings;
    // The reader is given this cell, and each test inspects what the reader stored through
    // cell.load().
    FrameCell cell;
    // Counter behind the unique ping payloads of reader_caught_up.
    int marks = 0;
};

TEST_F(CameraTest, HandshakeBytesThenTheGreetingFirst) {
    auto session = connect("/cam?x=1");
    const auto rec = sim.record();
    ASSERT_EQ(rec.handshakes.size(), 1u);
    const std::string head = rec.handshakes[0];
    const std::string before_key = "GET /cam?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(sim.port()) +
                                   "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                   "Sec-WebSocket-Key: ";
    ASSERT_TRUE(head.starts_with(before_key)) << head;
    // The request head must end right after the 24-character key and the blank line's four bytes,
    // so no extra header may follow the key.
    ASSERT_EQ(head.size(), before_key.size() + 24 + 4) << head;
    const std::string key = head.substr(before_key.size(), 24);
    // Sixteen random bytes in base64 fill 22 characters from the base64 alphabet, and the two
    // padding signs follow them.
    EXPECT_TRUE(std::ranges::all_of(key.substr(0, 22), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }))
        << key;
    EXPECT_EQ(head.substr(before_key.size() + 22), "==\r\n\r\n");
    // The first message on the connection must be the greeting, before anything the client might
    // send later.
    EXPECT_EQ(rec.received[0].kind, MessageKind::text);
    EXPECT_EQ(rec.received[0].payload, R"({"type":"proger_connect"})");
    EXPECT_EQ(rec.received[0].payload.size(), 25u);
}

TEST_F(CameraTest, FailedAttempts) {
    struct Case {
        const char* name;
        camsim::Answer answer;
        int status;
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {"refused port", camsim::Answer::upgrade, 0, "ws://127.0.0.1:9/", "IO error: Connection refused (os error 111)"},
        {"wss", camsim::Answer::upgrade, 0, "wss://127.0.0.1:9/", "URL error: TLS support not compiled in"},
        {"other scheme", camsim::Answer::upgrade, 0, "http://127.0.0.1:9/", "URL error: URL scheme not supported"},
        {"403", camsim::Answer::status, 403, sim.url(), "HTTP error: 403 Forbidden"},
        {"wrong accept key", camsim::Answer::wrong_key, 0, sim.url(),
         "WebSocket protocol error: Key mismatch in \"Sec-WebSocket-Accept\" header"},
        {"never answers", camsim::Answer::silence, 0, sim.url(), "IO error: Connection timed out (os error 110)"},
    };
    for (const auto& c : cases) {
        // The same emulator serves every case; each case first sets how the next handshake is
        // answered. The first three cases never reach it, since their URLs point elsewhere or are
        // refused before connecting.
        sim.answer_with(c.answer, c.status);
        // A short limit where it is what ends the attempt; elsewhere the service's own, which no
        // answer on a loaded machine comes near.
        settings.connect_limit = c.answer == camsim::Answer::silence ? 500ms : client::Settings{}.connect_limit;
        // A fresh attempt per case, with no session kept, so each error comes from that attempt
        // alone.
        const auto result = rt.run(connect_camera(c.url, settings));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().display(), c.error) << c.name;
    }
}

TEST_F(CameraTest, ACameraThatNeverAnswersIsGivenUpAfterTenSeconds) {
    sim.answer_with(camsim::Answer::silence);
    const auto begun = std::chrono::steady_clock::now();
    // Default settings, so the ten-second limit under test is the service's own; the 30s cap on
    // rt.run only guards against a hang.
    const auto result = rt.run(connect_camera(sim.url(), client::Settings{}), 30s);
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "IO error: Connection timed out (os error 110)");
    // The lower bound allows a little clock slack under ten seconds, and the upper bound shows the
    // limit, not some later failure, ended the attempt.
    EXPECT_GE(took, 9900ms);
    EXPECT_LT(took, 15s);
}

TEST_F(CameraTest, StreamedImagesReachTheCellWithTheirSizes) {
    auto session = connect();
    auto reader = start(rt, read_loop(std::move(session.stream), cell));
    // Streaming starts only after the reader is running, so the frames shown here are all taken by
    // the reader from the start.
    sim.set_streaming(true);
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    const auto frames = camsim::load_frames();
    // Passes only once as many distinct width and height pairs have been seen as there are loaded
    // frames. This relies on the loaded frames all having different sizes. Every stored frame's
    // bytes must also equal one of the loaded images.
    EXPECT_TRUE(eventually([&] {
        if (const auto f = cell.load()) {
            seen.insert({f->width, f->height});
            EXPECT_NE(std::ranges::find(frames, *f->data), frames.end());
        }
        return seen.size() == frames.size();
    }));
    EXPECT_TRUE(seen.contains({640, 480}));
    EXPECT_TRUE(seen.contains({160, 120}));
}

TEST_F(CameraTest, WhichMessagesAreStored) {
    auto session = connect();
    auto reader = start(rt, read_loop(std::move(session.stream), cell));
    // A short JPEG-shaped message whose expected sizes are 640 by 480, as its case below asserts.
    const std::string vga = std::string("\xFF\xD8\xFF\xE0\x00\x10", 6) + std::string(14, 'J') +
                            std::string("\xFF\xC0\x00\x11\x08\x01\xE0\x02\x80\x03", 10);
    const std::string real = camsim::load_frames()[1];
    struct Case {
        const char* name;
        MessageKind kind;
        std::string payload;
        bool fragmented;
        bool stored;
        Dimensions size;
    };
    const Case cases[] = {
        {"three bytes", MessageKind::binary, image(3), false, true, {0, 0}},
        {"only the marker", MessageKind::binary, image(2), false, false, {}},
        {"six bytes", MessageKind::binary, image(6, 'x'), false, true, {0, 0}},
        {"end-of-image marker", MessageKind::binary, std::string("\xFF\xD9\xFF\xC0\x00\x11\x08", 7), false, false, {}},
        {"text", MessageKind::text, "not an image", false, false, {}},
        {"640 by 480", MessageKind::binary, vga, false, true, {640, 480}},
        {"real image", MessageKind::binary, real, false, true, {320, 240}},
        {"real image in pieces, pings between", MessageKind::binary, real, true, true, {320, 240}},
        {"largest single message", MessageKind::binary, image(kLimit, 'L'), false, true, {0, 0}},
        {"largest fragmented message", MessageKind::binary, image(kLimit, 'F'), true, true, {0, 0}},
    };
    for (const auto& c : cases) {
        // Each case starts from a known 7 by 7 frame, so a message that is not stored leaves
        // "before" visible and cannot be mistaken for one from an earlier case.
        cell.store(Frame{.data = std::make_shared<const std::string>("before"), .width = 7, .height = 7});
        if (c.fragmented) {
            sim.send_fragmented(c.payload, 4, true);
        } else {
            sim.send(c.kind, c.payload);
        }
        // Loading the cell before the reader has taken the message would read the previous state,
        // so each case waits on the ping and pong mark first.
        ASSERT_TRUE(reader_caught_up()) << c.name;
        const auto f = cell.load();
        if (c.stored) {
            EXPECT_EQ(*f->data, c.payload) << c.name;
            // Where the bytes carry no size the reader stores 0 by 0. The three-byte, six-byte and
            // largest cases show this.
            EXPECT_EQ((Dimensions{f->width, f->height}), c.size) << c.name;
        } else {
            EXPECT_EQ(*f->data, "before") << c.name;
        }
    }
    // None of the cases, not even the limit-sized ones, may have ended the reader.
    EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);
}

TEST_F(CameraTest, OversizedMessagesEndTheReaderAndKeepTheLastFrame) {
    // Runs both ways on a new connection each time, since an oversized message ends the reader and
    // its connection.
    for (const bool fragmented : {false, true}) {
        auto session = connect();
        auto reader = start(rt, read_loop(std::move(session.stream), cell));
        // A valid frame first, so the test can show the refused message does not replace it.
        sim.send(MessageKind::binary, image(100, 'k'));
        ASSERT_TRUE(reader_caught_up());
        if (fragmented) {
            sim.send_fragmented(image(kLimit + 1), 4);
        } else {
            sim.send(MessageKind::binary, image(kLimit + 1));
        }
        // For the fragmented case the refusal must come once the gathered pieces exceed the limit;
        // the error reports 524289, which is kLimit plus one.
        ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(reader.get().error().display(), "ws read: Space limit exceeded: Message too long: 524289 > 524288")
            << fragmented;
        EXPECT_EQ(*cell.load()->data, image(100, 'k'));
    }
}

TEST_F(CameraTest, HowTheConnectionEnds) {
    struct Case {
        const char* name;
        // A pointer to an emulator method that breaks the connection; null stands for an orderly
        // close from the camera with code 1000.
        void (camsim::CameraSim::*fault)();
        std::string error;
    };
    const Case cases[] = {
        {"close", nullptr, "ws stream закрыт"},
        {"TCP end without close", &camsim::CameraSim::end_tcp,
         "ws read: WebSocket protocol error: Connection reset without closing handshake"},
        {"reset", &camsim::CameraSim::reset, "ws read: IO error: Connection reset by peer (os error 104)"},
    };
    for (const auto& c : cases) {
        auto session = connect();
        auto reader = start(rt, read_loop(std::move(session.stream), cell));
        if (c.fault) {
            (sim.*c.fault)();
        } else {
            sim.close(1000);
        }
        // Each way of ending must finish the reader within ten seconds with its own error text.
        ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << c.name;
        EXPECT_EQ(reader.get().error().display(), c.error) << c.name;
    }
    // The camera's close was answered with a close carrying its code.
    const auto rec = sim.record();
    EXPECT_TRUE(std::ranges::any_of(rec.received, [](const auto& m) {
        return m.kind == MessageKind::close && m.payload == std::string("\x03\xE8", 2);
    }));
}

// A camera that runs for hours keeps none of the messages, handshakes and events, yet counts.
TEST_F(CameraTest, ACameraThatKeepsNoRecordStillCountsConnectionsAndEndings) {
    sim.keep_record(false);
    // rt.run is used directly instead of connect(), because connect waits for the greeting to show
    // up in received, and with no record kept received stays empty.
    auto session = rt.run(connect_camera(sim.url(), settings));
    ASSERT_TRUE(session) << session.error().display();
    auto reader = start(rt, read_loop(std::move(session->stream), cell));
    sim.close(1000);  // ended by the close exchange: the greeting and the close reply came in
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    // The reader can finish before the emulator counts the session as ended, so the count is
    // awaited rather than read at once.
    ASSERT_TRUE(sim.wait_until([](const camsim::Record& r) { return r.sessions_ended == 1; }, 10s));
    const auto rec = sim.record();
    EXPECT_EQ(rec.connections, 1);
    EXPECT_TRUE(rec.received.empty());
    EXPECT_TRUE(rec.handshakes.empty());
    EXPECT_TRUE(rec.handshake_times.empty());
    EXPECT_TRUE(rec.events.empty());
}

TEST_F(CameraTest, AFrozenCameraEndsTheReaderAfterTheLiveness) {
    auto session = connect();
    const auto begun = std::chrono::steady_clock::now();
    // A liveness limit of 300ms replaces the default; the error text names it in the form
    // duration_text gives.
    auto reader = start(rt, read_loop(std::move(session.stream), cell, 300ms));
    // The frozen camera sends nothing and answers nothing, so nothing restarts the limit.
    sim.freeze();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reader.get().error().display(), "ws dead: нет данных 300ms");
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
}

TEST_F(CameraTest, SilenceForTenSecondsIsDeath) {
    auto session = connect();
    const auto begun = std::chrono::steady_clock::now();
    // No liveness argument, so the default applies; with streaming off the camera sends no data,
    // and only the limit ends the reader, at ten seconds.
    auto reader = start(rt, read_loop(std::move(session.stream), cell));
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(reader.get().error().display(), "ws dead: нет данных 10s");
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 9900ms);
}

// A camera that sends no images but answers pings stays alive: every pong restarts the limit.
// Once it freezes, the pongs stop and the limit ends the reader.
TEST_F(CameraTest, PongsKeepASilentCameraAlive) {
    // Sixty times the pacing of the pings: no loaded machine holds a pong up that long.
    constexpr auto liveness = 3s;
    auto session = connect();
    const auto begun = std::chrono::steady_clock::now();
    auto reader = start(rt, read_loop(std::move(session.stream), cell, liveness));
    // Pings until the reader has lived on pongs alone for a second longer than its limit.
    for (int i = 0; i < 1000 && std::chrono::steady_clock::now() - begun < liveness + 1s; ++i) {
        // Sent through the session's sink while the reader owns the stream, so the pongs come back
        // to the reader.
        ASSERT_TRUE(rt.run(session.sink.send_ping()));
        std::this_thread::sleep_for(50ms);  // pacing of the pings, well inside the limit
    }
    // Still running after a second past its limit, so the pongs alone kept it alive.
    EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);
    sim.freeze();
    // The wait is generous, but the error text below still requires the 3s limit to be what ended
    // it.
    ASSERT_EQ(reader.wait_for(liveness + 60s), std::future_status::ready);
    EXPECT_EQ(reader.get().error().display(), "ws dead: нет данных 3s");
    // Counts the pings the camera received, to show pings actually went out over the wire.
    const auto pings = std::ranges::count_if(sim.record().received, [](const auto& m) { return m.kind == MessageKind::ping; });
    EXPECT_GE(pings, 1);
}

TEST(DurationText, ShortForms) {
    // Whole seconds print as a count of seconds, durations under a second in milliseconds, and
    // 1500ms as a decimal number of seconds.
    EXPECT_EQ(duration_text(10s), "10s");
    EXPECT_EQ(duration_text(1s), "1s");
    EXPECT_EQ(duration_text(30s), "30s");
    EXPECT_EQ(duration_text(300ms), "300ms");
    EXPECT_EQ(duration_text(1500ms), "1.5s");
}

}  // namespace
}  // namespace zuv::websocket
