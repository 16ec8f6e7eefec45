#pragma once
// Test access to the method table by name: run a read's parser or a command's builder on raw
// input and get the outcome as a message or a refusal text.

#include <fmt/format.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "msp/methods.hpp"
#include "support/hex.hpp"

namespace zuv::msp::testing {

using test_support::hex;
using test_support::to_hex;

using Message = std::unique_ptr<google::protobuf::Message>;
// A message, or the text the method refused with.
using Outcome = std::variant<Message, std::string>;

template <class T>
inline constexpr bool is_read = false;
template <class R>
inline constexpr bool is_read<Read<R>> = true;
template <class T>
inline constexpr bool is_command = false;
template <class R>
inline constexpr bool is_command<Command<R>> = true;
template <>
inline constexpr bool is_command<RcCommand> = true;

// The MSP code of method `name`, if it has one.
inline std::optional<std::uint16_t> code_of(std::string_view name) {
    std::optional<std::uint16_t> code;
    for_each_method([&](const auto& row) {
        if constexpr (requires { row.code; }) {
            if (row.name == name) code = row.code;
        }
    });
    return code;
}

// Parses `bytes` as the reply of read method `name`.
inline std::optional<Outcome> run_read(std::string_view name, const payload::Payload& bytes) {
    std::optional<Outcome> out;
    for_each_method([&](const auto& row) {
        using Row = std::remove_cvref_t<decltype(row)>;
        if constexpr (is_read<Row>) {
            if (row.name != name) return;
            auto parsed = row.parse(bytes);
            if (parsed) {
                out = Outcome(std::make_unique<typename Row::Response>(std::move(*parsed)));
            } else {
                out = Outcome(parsed.error());
            }
        }
    });
    return out;
}

// Builds the payload of command `name` from its request in text form.
inline std::optional<std::variant<payload::Payload, std::string>> run_command(std::string_view name,
                                                                              std::string_view request_text) {
    std::optional<std::variant<payload::Payload, std::string>> out;
    for_each_method([&](const auto& row) {
        using Row = std::remove_cvref_t<decltype(row)>;
        if constexpr (is_command<Row>) {
            if (row.name != name) return;
            typename Row::Request req;
            if (!google::protobuf::TextFormat::ParseFromString(std::string(request_text), &req)) {
                ADD_FAILURE() << "bad request text: " << request_text;
                return;
            }
            auto built = row.build(req);
            if (built) {
                out.emplace(std::move(*built));
            } else {
                out.emplace(built.error());
            }
        }
    });
    return out;
}

// The message `text` parsed as the same type as `like`.
inline Message parse_like(const google::protobuf::Message& like, std::string_view text) {
    Message m(like.New());
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), m.get())) << text;
    return m;
}

inline std::string text_of(const google::protobuf::Message& m) {
    std::string out;
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.PrintToString(m, &out);
    return out;
}

}  // namespace zuv::msp::testing
