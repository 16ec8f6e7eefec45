#pragma once
// Helpers shared by the message tests: records by full name, hex text, and every message type
// of the .proto files.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

namespace zuv::proto::test {

// "0A 03 6d" -> bytes; blanks are ignored.
std::string hex(std::string_view text);
std::string to_hex(std::string_view bytes);

// A new record of the named type ("zuv.msp.Attitude"), filled from protobuf text format.
std::unique_ptr<google::protobuf::Message> make(std::string_view full_name, std::string_view text = "");

// Every message type of the .proto files (nested ones included), in a fixed order.
const std::vector<const google::protobuf::Descriptor*>& all_message_types();

// The record as text format, for failure messages.
std::string show(const google::protobuf::Message& m);

}  // namespace zuv::proto::test
