#pragma once
// A gRPC status: the code and message that end a call, plus the metadata that travels with it.
// Its display form is how a status reads inside log lines and error texts.

#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuv::rpc {

enum class Code : std::uint8_t {
    Ok = 0,
    Cancelled = 1,
    Unknown = 2,
    InvalidArgument = 3,
    DeadlineExceeded = 4,
    NotFound = 5,
    AlreadyExists = 6,
    PermissionDenied = 7,
    ResourceExhausted = 8,
    FailedPrecondition = 9,
    Aborted = 10,
    OutOfRange = 11,
    Unimplemented = 12,
    Internal = 13,
    Unavailable = 14,
    DataLoss = 15,
    Unauthenticated = 16,
};

// The one-line description of a code ("Unknown error" for Unknown); codes outside 0..16 read as
// Unknown's.
std::string_view code_description(Code code);
// A received "grpc-status" number as a code: anything outside 0..16 is Unknown.
Code code_from_number(std::uint64_t number);

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct Status {
    Code code = Code::Unknown;
    std::string message;
    // Sent as header fields of a status answer, before "grpc-status".
    Metadata metadata;
    // The underlying cause of a transport failure, shown after ", source: ".
    std::optional<std::string> source;

    Status() = default;
    Status(Code c, std::string msg) : code(c), message(std::move(msg)) {}
    Status(Code c, std::string msg, std::string cause)
        : code(c), message(std::move(msg)), source(std::move(cause)) {}

    // "code: '<description>'[, message: \"<escaped>\"][, source: <source>]"
    [[nodiscard]] std::string display() const;
    // An error whose display is this status's display form.
    [[nodiscard]] core::Error to_error() const { return core::Error(display()); }

    friend bool operator==(const Status&, const Status&) = default;
};

// Writes `text` as a debug-quoted string body: backslash before quote and backslash, \t \r \n \0,
// \u{hex} for other non-printable characters, everything else (Cyrillic included) as it is.
void append_escaped(std::string& out, std::string_view text);

// "grpc-message" form: bytes below 0x20, 0x7F and above, and space " # % < > ? ` { } become %XX.
// At most `max_size` bytes: a longer text keeps its beginning, cut between UTF-8 characters.
std::string percent_encode(std::string_view text, std::size_t max_size = std::string::npos);
// Inverse of percent_encode; a malformed escape stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace zuv::rpc
