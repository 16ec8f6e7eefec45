// The JSON request reader on arbitrary bodies; the first byte chooses the record type. Besides the
// sanitizers' checks: a refusal always carries its status and text, and what is read can be
// written back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "fuzz/message_types.hpp"
#include "proto/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& types = zuv::fuzz::message_types();
    const auto& prototype = *types[data[0] % types.size()];
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::unique_ptr<google::protobuf::Message> message(prototype.New());
    auto read = zuv::proto::read_json_request("application/json", body, *message);
    if (!read) {
        if (read.error().status < 400 || read.error().status > 499 || read.error().text.empty()) std::abort();
        return 0;
    }
    if (zuv::proto::to_json(*message).empty()) std::abort();
    return 0;
}
