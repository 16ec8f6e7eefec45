/*
 * Checks the RPC status helpers against fixed expectations. Each Code maps to its description
 * text, and a number maps back to a Code. A Status renders as one display line with a quoted,
 * escaped message. It converts to an error that displays the same way. Text survives a round trip
 * through percent encoding, including a byte-limited encoding that never splits an escape or a
 * UTF-8 character.
 */
#include "rpc/status.hpp"

#include <gtest/gtest.h>

namespace zuv::rpc {
namespace {

TEST(Status, EveryCodeHasItsDescription) {
    // Seventeen codes are listed. The last, Unauthenticated, is the code that number 16 maps back
    // to below.
    const std::pair<Code, const char*> table[] = {
        {Code::Ok, "The operation completed successfully"},
        {Code::Cancelled, "The operation was cancelled"},
        {Code::Unknown, "Unknown error"},
        {Code::InvalidArgument, "Client specified an invalid argument"},
        {Code::DeadlineExceeded, "Deadline expired before operation could complete"},
        {Code::NotFound, "Some requested entity was not found"},
        {Code::AlreadyExists, "Some entity that we attempted to create already exists"},
        {Code::PermissionDenied, "The caller does not have permission to execute the specified operation"},
        {Code::ResourceExhausted, "Some resource has been exhausted"},
        {Code::FailedPrecondition, "The system is not in a state required for the operation's execution"},
        {Code::Aborted, "The operation was aborted"},
        {Code::OutOfRange, "Operation was attempted past the valid range"},
        {Code::Unimplemented, "Operation is not implemented or not supported"},
        {Code::Internal, "Internal error"},
        {Code::Unavailable, "The service is currently unavailable"},
        {Code::DataLoss, "Unrecoverable data loss or corruption"},
        {Code::Unauthenticated, "The request does not have valid authentication credentials"},
    };
    for (const auto& [code, text] : table) EXPECT_EQ(code_description(code), text);
    EXPECT_EQ(code_from_number(16), Code::Unauthenticated);
    // A number past the last listed code falls back to Unknown rather than failing.
    EXPECT_EQ(code_from_number(17), Code::Unknown);
}

TEST(Status, DisplayForms) {
    // With an empty message the display holds only the quoted description; no message part is
    // added.
    EXPECT_EQ(Status(Code::PermissionDenied, "").display(),
              "code: 'The caller does not have permission to execute the specified operation'");
    // A non-empty message follows ", message: " in double quotes, with its non-ASCII text kept
    // byte for byte.
    EXPECT_EQ(Status(Code::DeadlineExceeded, "превышено время ожидания для запуска").display(),
              "code: 'Deadline expired before operation could complete', message: \"превышено время ожидания для запуска\"");
    // The third argument is appended after ", source: " without quotes or escaping.
    EXPECT_EQ(Status(Code::Unavailable, "transport error", "Connection refused").display(),
              "code: 'The service is currently unavailable', message: \"transport error\", source: Connection refused");
}

TEST(Status, MessageEscaping) {
    const std::pair<std::string, std::string> cases[] = {
        {"say \"hi\"", R"(say \"hi\")"},
        {"a\\b", R"(a\\b)"},
        {"t\tr\rn\n", R"(t\tr\rn\n)"},
        {std::string("nul\0x", 5), R"(nul\0x)"},
        {"esc\x1b", R"(esc\u{1b})"},
        {"del\x7f", R"(del\u{7f})"},
        {"it's у", "it's у"},
        {"zw\u200b", R"(zw\u{200b})"},
    };
    for (const auto& [message, escaped] : cases) {
        // Streaming the raw message names the failing case in the test output.
        EXPECT_EQ(Status(Code::Internal, message).display(), "code: 'Internal error', message: \"" + escaped + "\"")
            << message;
    }
}

TEST(Status, ConvertsToAnErrorWithTheDisplayForm) {
    const Status s(Code::Unavailable, "dxl упал или зависимость упала");
    EXPECT_EQ(s.to_error().display(), s.display());
    // Adding context replaces the displayed text with the context alone.
    EXPECT_EQ(s.to_error().context("не удалось").display(), "не удалось");
}

TEST(Status, PercentEncoding) {
    // A space becomes %20, while digits and dots stay as they are.
    EXPECT_EQ(percent_encode("DXL ID must be 0..253"), "DXL%20ID%20must%20be%200..253");
    EXPECT_EQ(percent_encode("у"), "%D1%83");
    // The listed punctuation, DEL and control bytes are escaped in uppercase hex; apostrophe and
    // tilde are left alone.
    EXPECT_EQ(percent_encode("\"#%<>?`{}\x7f\x01'~"), "%22%23%25%3C%3E%3F%60%7B%7D%7F%01'~");
    for (const std::string s : {"", "plain", "у and \"quotes\" 100%", "\n\t"}) EXPECT_EQ(percent_decode(percent_encode(s)), s);
    // Malformed escapes, with non-hex digits or cut off at the end, are copied through unchanged.
    EXPECT_EQ(percent_decode("bad%zzend%4"), "bad%zzend%4");
    // Lowercase hex digits decode as well as uppercase.
    EXPECT_EQ(percent_decode("%d1%83"), "у");
}

TEST(Status, PercentEncodingWithinALimitKeepsWholeCharacters) {
    const struct {
        std::string text;
        std::size_t limit;
        std::string encoded;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"a b", 3, "a"},                   // an escape fits whole or not at all
        {"a b", 4, "a%20"},
        {"aуb", 6, "a"},                   // "у" is two bytes, six encoded: not half of it
        {"aуb", 7, "a%D1%83"},
        {"😀x", 11, ""},                   // four bytes, twelve encoded
        {"😀x", 12, "%F0%9F%98%80"},
        {"\x80\x80\x80\x80\x80\x80", 15, "%80%80%80%80"},  // not UTF-8: cut at most 3 bytes back
        {"", 0, ""},
    };
    // Example: for "aуb" with limit 6, "a" takes one byte and "у" would add six more, making 7, so
    // encoding stops after "a".
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text, c.limit), c.encoded) << c.text << " " << c.limit;
}

}  // namespace
}  // namespace zuv::rpc
