#pragma once
// The length-prefixed message of gRPC over HTTP/2: a flag byte, a 4-byte big-endian length, the
// message. The reader checks flag and length as soon as the 5-byte prefix is in, before any of
// the payload is awaited.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zuv::rpc {

// Receive limit of every server and client.
inline constexpr std::size_t kMaxMessageSize = 4194304;

inline constexpr std::size_t kFramePrefixSize = 5;

// The prefix of an uncompressed message of `length` bytes.
std::array<char, kFramePrefixSize> frame_prefix(std::size_t length);
// Appends the prefix and the payload to `out`.
void append_frame(std::string& out, std::string_view payload);

struct FrameError {
    enum class Kind { compressed, invalid_flag, too_large };
    Kind kind;
    std::uint32_t value;  // the flag byte or the announced length
    std::size_t limit = kMaxMessageSize;  // the reader's limit
};

class FrameReader {
public:
    explicit FrameReader(std::size_t limit = kMaxMessageSize) : limit_(limit) {}

    // Feeds received bytes; calls on_message(std::string_view payload) for each complete message,
    // which returns true to go on. The payload is valid only during the call. Returns the first
    // framing error; nothing is read after one.
    template <typename OnMessage>
    std::variant<std::monostate, FrameError> feed(std::string_view data, OnMessage&& on_message) {
        while (!data.empty()) {
            if (header_len_ < 5) {
                const std::size_t take = std::min<std::size_t>(5 - header_len_, data.size());
                for (std::size_t i = 0; i < take; ++i) header_[header_len_ + i] = static_cast<unsigned char>(data[i]);
                header_len_ += take;
                data.remove_prefix(take);
                if (header_len_ < 5) break;
                if (auto err = check_header()) return *err;
                if (data.size() >= length_) {
                    // The whole message is in this chunk: hand it over in place, uncopied.
                    const auto whole = data.substr(0, length_);
                    data.remove_prefix(length_);
                    header_len_ = 0;
                    ++messages_;
                    if (!on_message(whole)) return std::monostate{};
                    continue;
                }
                payload_.clear();
                // Room grows with the bytes that arrive, not with the length a prefix announces:
                // a 5-byte prefix must not make a peer hold 4 MiB.
                payload_.reserve(std::min<std::size_t>(length_, kReserveAtMost));
            }
            const std::size_t take = std::min<std::size_t>(length_ - payload_.size(), data.size());
            payload_.append(data.substr(0, take));
            data.remove_prefix(take);
            if (payload_.size() == length_) {
                header_len_ = 0;
                ++messages_;
                const bool go_on = on_message(std::string_view(payload_));
                payload_ = std::string();
                if (!go_on) return std::monostate{};
            }
        }
        return std::monostate{};
    }

    // True when the bytes fed so far end exactly at a message boundary.
    [[nodiscard]] bool at_boundary() const { return header_len_ == 0; }
    [[nodiscard]] std::size_t messages() const { return messages_; }

private:
    static constexpr std::size_t kReserveAtMost = 64 * 1024;
    std::optional<FrameError> check_header();

    std::size_t limit_;
    unsigned char header_[5]{};
    std::size_t header_len_ = 0;
    std::uint32_t length_ = 0;
    std::string payload_;
    std::size_t messages_ = 0;
};

}  // namespace zuv::rpc
