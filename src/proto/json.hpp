#pragma once
// The JSON forms of the messages, as the REST gateway carries them.
//
// Request bodies: a message is read from a JSON object keyed by its .proto field names, or from
// an array of its field values in declaration order; missing fields keep their defaults and
// unknown keys are skipped. A body that cannot be read is refused with the HTTP status and the
// exact text the client receives: 415 for the content type, 413 for the size, 400 for JSON
// that is not well-formed, 422 for well-formed JSON that does not fit the message.
//
// Replies: every field, keys in ascending byte order at every level, compact; 32-bit floats
// widened to 64 bits, NaN and infinities as null, bytes as arrays of numbers, absent nested
// messages as null.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace zuv::proto {

// Largest request body read; one byte more is refused with 413.
inline constexpr std::size_t kJsonBodyLimit = 2097152;

// The content type of every rejection answer.
inline constexpr std::string_view kJsonRejectionContentType = "text/plain; charset=utf-8";

struct JsonRejection {
    int status = 0;    // 400, 413, 415 or 422
    std::string text;  // the whole body of the answer
};

// Whether a Content-Type header value names JSON: application/json or application/...+json,
// in any letter case, parameters allowed.
bool is_json_content_type(std::string_view value);

// The rejections the HTTP side produces itself, with their exact texts.
JsonRejection json_unsupported_content_type();               // 415
JsonRejection json_body_too_large();                         // 413
JsonRejection json_unreadable_body(std::string_view cause);  // 400

// Reads `body` as the JSON form of `out`'s message type (cleared first).
std::expected<void, JsonRejection> read_json_body(std::string_view body, google::protobuf::Message& out);

// The whole extraction of a request message: content type (nullopt: no header), size, body.
std::expected<void, JsonRejection> read_json_request(std::optional<std::string_view> content_type,
                                                     std::string_view body, google::protobuf::Message& out);

template <class T>
std::expected<T, JsonRejection> read_json_request(std::optional<std::string_view> content_type,
                                                  std::string_view body) {
    T msg;
    if (auto r = read_json_request(content_type, body, msg); !r) return std::unexpected(std::move(r.error()));
    return msg;
}

// The reply form of a message.
std::string to_json(const google::protobuf::Message& msg);
void to_json_append(const google::protobuf::Message& msg, std::string& out);

// The length that the reply form of a message of `prototype`'s type can reach at most when its
// encoding takes at most `encoded_size` bytes: what a reply may need before it has arrived.
std::size_t json_size_limit(const google::protobuf::Message& prototype, std::size_t encoded_size);

// JSON text pieces, for writers of other JSON values:
// a number in the shortest form that reads back as the same double, ".0" kept on integral
// values ("2.0"), exponent form with a signed exponent outside 1e-5..1e16 ("1e+16",
// "1.5e-7"); null for NaN and infinities.
void json_append_number(std::string& out, double value);
// A string in double quotes with the quotation mark, the backslash and control characters
// escaped; everything else, non-ASCII included, unchanged.
void json_append_string(std::string& out, std::string_view text);

}  // namespace zuv::proto
