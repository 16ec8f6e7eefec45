/*
 * Test helpers that build protobuf records by full type name from text format, convert between hex
 * text and raw bytes, list every message type of the linked .proto files, and print records for
 * failure messages. make and make_dynamic share one path: find_type looks the name up in the
 * generated pool, a factory supplies a prototype, and parse fills a fresh copy from text.
 * find_type and all_message_types both call files() first, so the generated descriptors are
 * registered before any lookup.
 */
#include "support.hpp"

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/text_format.h>

#include "config.pb.h"
#include "dxl.pb.h"
#include "gpio.pb.h"
#include "msp.pb.h"
#include "nav.pb.h"
#include "observer.pb.h"
#include "vis.pb.h"
#include "websocket.pb.h"

namespace zuv::proto::test {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

// Reads pairs of hex digits, high nibble first, in either case, skipping whitespace anywhere, even
// inside a pair. For example "0A 3f" gives the bytes 10 and 63, and empty text gives an empty
// string.
std::string hex(std::string_view text) {
    std::string out;
    int nibble = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        // Any character that is neither a digit nor a letter from a to f maps outside 0..15, so
        // the range check below rejects it.
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (v < 0 || v > 15) throw std::invalid_argument("bad hex text");
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<char>(nibble * 16 + v));
            nibble = -1;
        }
    }
    // A digit left over means an odd count of digits, such as "0A3".
    if (nibble >= 0) throw std::invalid_argument("odd hex text");
    return out;
}

// Writes upper-case pairs separated by single blanks with no trailing blank, so the byte 63
// followed by 10 gives "3F 0A" and empty input gives "".
std::string to_hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

namespace {

// Touching one record of each file keeps its generated code linked, so that its descriptors are
// in the generated pool.
const std::vector<const google::protobuf::FileDescriptor*>& files() {
    // The order of this list fixes the order of all_message_types().
    static const std::vector<const google::protobuf::FileDescriptor*> all = {
        zuv::msp::Attitude::descriptor()->file(),
        google::protobuf::Empty::descriptor()->file(),
        zuv::nav::Yaw::descriptor()->file(),
        zuv::vis::ImageData::descriptor()->file(),
        zuv::config::Config::descriptor()->file(),
        zuv::observer::DroneState::descriptor()->file(),
        zuv::dxl::DxlDeviceRequest::descriptor()->file(),
        zuv::websocket::CameraFrame::descriptor()->file(),
        zuv::gpio::PinResponse::descriptor()->file(),
    };
    return all;
}

// Pre-order: each type comes before its nested types, depth first, so map entry types follow the
// message that declares the map.
void collect(const Descriptor* d, std::vector<const Descriptor*>& out) {
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i), out);
}

}  // namespace

namespace {

std::unique_ptr<Message> parse(const Message& prototype, std::string_view full_name, std::string_view text) {
    // New() gives an empty record of the prototype's own kind, generated or dynamic; empty text
    // leaves it empty.
    std::unique_ptr<Message> m(prototype.New());
    if (!google::protobuf::TextFormat::ParseFromString(std::string(text), m.get()))
        throw std::invalid_argument("bad text for " + std::string(full_name) + ": " + std::string(text));
    return m;
}

const Descriptor* find_type(std::string_view full_name) {
    // Called only to force the generated files to register before the pool is searched.
    files();
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
    if (d == nullptr) throw std::invalid_argument("no message type " + std::string(full_name));
    return d;
}

}  // namespace

std::unique_ptr<Message> make(std::string_view full_name, std::string_view text) {
    // The generated factory returns the compiled class's default instance, so the record is a
    // generated record.
    return parse(*MessageFactory::generated_factory()->GetPrototype(find_type(full_name)), full_name, text);
}

std::unique_ptr<Message> make_dynamic(std::string_view full_name, std::string_view text) {
    // Never destroyed: its records may live in other statics.
    static auto* factory = new google::protobuf::DynamicMessageFactory;
    return parse(*factory->GetPrototype(find_type(full_name)), full_name, text);
}

const std::vector<const Descriptor*>& all_message_types() {
    // Built once, on the first call: files in files() order, top-level types in declaration order,
    // and nested types after their parent.
    static const std::vector<const Descriptor*> all = [] {
        std::vector<const Descriptor*> out;
        for (const auto* f : files()) {
            for (int i = 0; i < f->message_type_count(); ++i) collect(f->message_type(i), out);
        }
        return out;
    }();
    return all;
}

std::string show(const Message& m) {
    std::string out;
    google::protobuf::TextFormat::PrintToString(m, &out);
    // The printer ends each field with a newline, so a record with one field reads "zuv.nav.Yaw {
    // data: 1\n}" and an empty record reads "zuv.nav.Yaw { }".
    return m.GetTypeName() + " { " + out + "}";
}

}  // namespace zuv::proto::test
