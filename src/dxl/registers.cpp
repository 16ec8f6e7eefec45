/*
 * Converts between register bytes and protobuf messages by reflection, following the Field and
 * Group rows of the method table. For a read, decode_fields finds each named reply field, takes
 * the reading at its offset through reading_at, and stores it as int32 or uint32 by the field's
 * type. For a write, encode_groups reads each named request field, checks it against its Range and
 * appends its bytes low first, one RegisterWrite per group. The first value out of range returns
 * InvalidArgument with no partial result; a name the message lacks aborts the process.
 */
#include "dxl/registers.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <string>

namespace zuv::dxl {

namespace pb = google::protobuf;

namespace {

std::uint32_t little_endian(ByteView bytes, std::size_t offset, std::size_t width) {
    std::uint32_t v = 0;
    // Builds the value from the highest byte down: bytes 0x34 0x12 at the offset, width 2, give
    // 0x12 and then 0x1234. Nothing is bounds-checked here.
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | bytes[offset + i];
    return v;
}

const pb::FieldDescriptor& field_of(const pb::Message& message, std::string_view name) {
    const auto* field = message.GetDescriptor()->FindFieldByName(std::string(name));
    if (field == nullptr) {
        // The table names a field the message lacks: a build fault, caught by the table tests.
        std::fprintf(stderr, "dxl: %s has no field %.*s\n", message.GetTypeName().c_str(), static_cast<int>(name.size()),
                     name.data());
        std::abort();
    }
    return *field;
}

}  // namespace

std::int64_t reading_at(Reading reading, ByteView bytes, std::size_t offset) {
    switch (reading) {
        case Reading::u8: return bytes[offset];
        case Reading::u16: return little_endian(bytes, offset, 2);
        // The 16-bit pattern is made signed before widening, so 0xFFFE gives -2 rather than 65534.
        case Reading::i16: return static_cast<std::int16_t>(little_endian(bytes, offset, 2));
        case Reading::u32: return little_endian(bytes, offset, 4);
        case Reading::i32: return static_cast<std::int32_t>(little_endian(bytes, offset, 4));
    }
    return 0;
}

void decode_fields(const std::vector<Field>& fields, ByteView parameters, pb::Message& reply) {
    const auto* reflection = reply.GetReflection();
    for (const auto& f : fields) {
        const auto& field = field_of(reply, f.name);
        const std::int64_t value = reading_at(f.reading, parameters, f.offset);
        // Only int32 fields get a signed store; an i16 reading of -2 becomes -2 in an int32 field
        // but 4294967294 in a uint32 field.
        if (field.cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32) {
            reflection->SetInt32(&reply, &field, static_cast<std::int32_t>(value));
        } else {
            reflection->SetUInt32(&reply, &field, static_cast<std::uint32_t>(value));
        }
    }
}

std::expected<std::vector<RegisterWrite>, rpc::Status> encode_groups(const std::vector<Group>& groups,
                                                                     const pb::Message& request) {
    const auto* reflection = request.GetReflection();
    std::vector<RegisterWrite> out;
    for (const auto& group : groups) {
        RegisterWrite write{group.address, {}};
        for (const auto& v : group.values) {
            if (v.range == Range::constant) {
                // A constant reads no field and takes no range check; its byte is written as
                // given.
                write.data.push_back(v.constant);
                continue;
            }
            const auto& field = field_of(request, v.name);
            // Widened apart: a conditional of int32 and uint32 would make -300 a large unsigned value.
            std::int64_t value = 0;
            if (field.cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32) {
                value = reflection->GetInt32(request, &field);
            } else {
                value = reflection->GetUInt32(request, &field);
            }
            const auto refuse = [&](std::string_view type) {
                return std::unexpected(rpc::Status(rpc::Code::InvalidArgument, fmt::format("{} must fit in {}", v.name, type)));
            };
            switch (v.range) {
                case Range::u8:
                    // u8 takes 0..255, so 256 or -1 is refused.
                    if (value < 0 || value > 0xFF) return refuse("u8");
                    write.data.push_back(static_cast<std::uint8_t>(value));
                    break;
                case Range::u16:
                case Range::i16:
                    // Both 16-bit ranges go out as two bytes, low first: i16 -300 passes and is
                    // sent as 0xD4 0xFE.
                    if (v.range == Range::u16 && (value < 0 || value > 0xFFFF)) return refuse("u16");
                    if (v.range == Range::i16 && (value < -32768 || value > 32767)) return refuse("i16");
                    write.data.push_back(static_cast<std::uint8_t>(value & 0xFF));
                    write.data.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
                    break;
                case Range::constant: break;
            }
        }
        out.push_back(std::move(write));
    }
    // Reached only when every value of every group fitted its range.
    return out;
}

}  // namespace zuv::dxl
