#pragma once
// The bytes a connection has ready to write, sent as one gathered write: frames serialised by
// nghttp2 (copied once, into one buffer) interleaved with message bodies written in place from the
// string that holds them, which the queue keeps alive until they are written.

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::rpc::detail {

class WriteQueue {
public:
    // Appends a copy of `data`.
    void copy(std::string_view data);
    // Appends `data`, which lies inside `*owner`, without copying it. Short bodies are copied
    // anyway: a gathered piece costs more than copying a few kilobytes.
    void refer(std::string_view data, std::shared_ptr<const std::string> owner);

    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] std::size_t size() const { return size_; }

    // The pending bytes as buffers; valid until the next change to the queue.
    const std::vector<boost::asio::const_buffer>& buffers();
    // Drops the first `n` bytes of buffers() (a partial write).
    void consume(std::size_t n);
    void clear();

private:
    struct Piece {
        const char* external;  // nullptr: the piece lies in bytes_ at `offset`
        std::size_t offset;
        std::size_t size;
    };
    std::string bytes_;
    std::vector<Piece> pieces_;
    std::vector<std::shared_ptr<const std::string>> owners_;
    std::vector<boost::asio::const_buffer> buffers_;
    std::size_t size_ = 0;
};

}  // namespace zuv::rpc::detail
