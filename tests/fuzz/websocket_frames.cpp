// Bytes from the camera after the opening handshake, through the WebSocket client's reader and the
// camera session's frame reader; or, chosen by the first byte, an answer head through the
// handshake check. The camera end sends the input and then closes its sending side, and reads
// whatever the client sends back (pongs, the closing answer). Besides the sanitizers' checks: the
// messages and the way the stream ends do not depend on how the bytes were cut into reads (one
// byte at a time up to whole buffers, part of them handed over as read with the handshake), and the
// frame reader keeps the last JPEG image message and ends with the text of the stream's end.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/in_process.hpp"
#include "websocket/camera.hpp"
#include "websocket/client/connection.hpp"
#include "websocket/client/handshake.hpp"
#include "websocket/jpeg.hpp"

namespace {

namespace asio = boost::asio;
namespace ws = zuv::websocket;
using ws::client::Message;
using ws::client::MessageKind;

// Small limits, so that the fuzzer meets them.
ws::client::Settings settings(std::size_t read_buffer) {
    ws::client::Settings s;
    s.max_message = 4096;
    s.max_frame = 2048;
    s.read_buffer = read_buffer;
    return s;
}

struct Outcome {
    std::vector<Message> messages;
    std::optional<std::string> error;  // nothing: the stream ended after a close
};

bool same(const Outcome& a, const Outcome& b) {
    if (a.error != b.error || a.messages.size() != b.messages.size()) return false;
    for (std::size_t i = 0; i < a.messages.size(); ++i) {
        if (a.messages[i].kind != b.messages[i].kind || a.messages[i].payload != b.messages[i].payload) return false;
    }
    return true;
}

// The camera: sends the bytes, closes its sending side, drains what the client sends.
asio::awaitable<void> camera_sends(asio::local::stream_protocol::socket& socket, std::string_view bytes) {
    (void)co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> camera_drains(asio::local::stream_protocol::socket& socket) {
    for (;;) {  // ends when the client's connection closes: bounded by the run's time limit
        char sink[4096];
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

asio::awaitable<void> read_messages(ws::client::Session session, Outcome& out) {
    for (std::size_t i = 0;; ++i) {  // each message takes at least two bytes of the input
        auto item = co_await session.stream.next();
        if (!item) {
            out.error = item.error().display();
            co_return;
        }
        if (!*item) co_return;
        out.messages.push_back(std::move(**item));
        if (i > 1'000'000) std::abort();
    }
}

asio::awaitable<void> read_frames(ws::client::Session session, ws::FrameCell cell, std::string& end) {
    auto stream = std::move(session.stream);
    { auto drop = std::move(session.sink); }  // only the reader holds the connection
    auto result = co_await ws::read_loop(std::move(stream), cell, std::chrono::seconds(5));
    end = result ? std::string("ended without an error") : result.error().display();
}

// One session over the input; `handed` bytes are given as already read with the handshake.
template <class Reader>
void run_session(std::string_view input, std::size_t handed, std::size_t read_buffer, Reader reader) {
    asio::io_context io;
    auto pair = zuv::fuzz::socket_pair(asio::make_strand(io), io.get_executor());
    auto session = ws::client::open_session(std::move(pair.near), ws::client::Role::client, settings(read_buffer),
                                            std::string(input.substr(0, handed)));
    asio::co_spawn(io, camera_sends(pair.far, input.substr(handed)), asio::detached);
    asio::co_spawn(io, camera_drains(pair.far), asio::detached);
    asio::co_spawn(io, reader(std::move(session)), asio::detached);
    zuv::fuzz::run_to_completion(io, std::chrono::seconds(8));
}

void check_handshake(std::string_view head) {
    static const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const auto checked = ws::client::check_answer(head, key);
    if (!checked && checked.error().display().empty()) std::abort();
    if (checked && !head.starts_with("HTTP/1.")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    if ((data[0] & 0x80) != 0) {
        check_handshake(input);
        return 0;
    }
    const std::size_t small_reads = 1 + data[0] % 16;
    const std::size_t handed = data[1] % (input.size() + 1);

    Outcome piecewise;
    run_session(input, handed, small_reads,
                [&](ws::client::Session s) { return read_messages(std::move(s), piecewise); });
    Outcome whole;
    run_session(input, 0, 131072, [&](ws::client::Session s) { return read_messages(std::move(s), whole); });
    if (!same(piecewise, whole)) std::abort();

    ws::FrameCell cell;
    std::string end;
    run_session(input, 0, 131072, [&](ws::client::Session s) { return read_frames(std::move(s), cell, end); });
    const std::string expected_end = whole.error ? "ws read: " + *whole.error : "ws stream закрыт";
    if (end != expected_end) std::abort();
    const Message* last_image = nullptr;
    for (const auto& m : whole.messages) {
        if (m.kind == MessageKind::binary && ws::is_jpeg(m.payload)) last_image = &m;
    }
    const auto frame = cell.load();
    if ((frame == nullptr) != (last_image == nullptr)) std::abort();
    if (frame && *frame->data != last_image->payload) std::abort();
    return 0;
}
