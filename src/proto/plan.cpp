#include "proto/plan.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zuv::proto::detail {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Records are named in upper camel case; for these messages that differs from the .proto name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kRecased{{
    {"zuv.msp.RC", "Rc"},
    {"zuv.msp.UID", "Uid"},
    {"zuv.msp.FCVersion", "FcVersion"},
    {"zuv.msp.SetRawRC", "SetRawRc"},
    {"zuv.vis.QRCodeData", "QrCodeData"},
    {"zuv.vis.QRCodeData.QRCode", "QrCode"},
}};

[[noreturn]] void unsupported(const FieldDescriptor* fd) {
    std::fprintf(stderr, "zuv::proto: field %s has a type the codec does not handle\n", fd->full_name().c_str());
    std::abort();
}

Kind kind_of(const FieldDescriptor* fd) {
    switch (fd->type()) {
        case FieldDescriptor::TYPE_INT32: return Kind::Int32;
        case FieldDescriptor::TYPE_UINT32: return Kind::UInt32;
        case FieldDescriptor::TYPE_BOOL: return Kind::Bool;
        case FieldDescriptor::TYPE_FLOAT: return Kind::Float;
        case FieldDescriptor::TYPE_DOUBLE: return Kind::Double;
        case FieldDescriptor::TYPE_STRING: return Kind::String;
        case FieldDescriptor::TYPE_BYTES: return Kind::Bytes;
        case FieldDescriptor::TYPE_MESSAGE: return Kind::Message;
        default: unsupported(fd);
    }
}

wire::WireType wire_of(Kind k) {
    switch (k) {
        case Kind::Int32:
        case Kind::UInt32:
        case Kind::Bool: return wire::WireType::Varint;
        case Kind::Float: return wire::WireType::ThirtyTwoBit;
        case Kind::Double: return wire::WireType::SixtyFourBit;
        default: return wire::WireType::LengthDelimited;
    }
}

class Registry {
public:
    const MessagePlan& get(const Descriptor* d) {
        std::lock_guard lock(mutex_);
        return get_locked(d);
    }

private:
    const MessagePlan& get_locked(const Descriptor* d) {
        if (auto it = plans_.find(d); it != plans_.end()) return *it->second;
        // Registered before its fields are filled, so message types that reach themselves resolve.
        auto owned = std::make_unique<MessagePlan>();
        MessagePlan& plan = *owned;
        plans_.emplace(d, std::move(owned));
        fill(plan, d);
        return plan;
    }

    void fill(MessagePlan& plan, const Descriptor* d) {
        plan.descriptor = d;
        plan.record_name = record_name(d);
        plan.fields.reserve(static_cast<std::size_t>(d->field_count()));
        std::uint32_t max_number = 0;
        for (int i = 0; i < d->field_count(); ++i) {
            const FieldDescriptor* fd = d->field(i);
            if (fd->containing_oneof() != nullptr) unsupported(fd);
            FieldPlan f;
            f.fd = fd;
            f.number = static_cast<std::uint32_t>(fd->number());
            f.kind = kind_of(fd);
            f.repeated = fd->is_repeated();
            f.wire = wire_of(f.kind);
            f.name = fd->name();
            const auto key_wire = f.repeated ? wire::WireType::LengthDelimited : f.wire;
            const std::uint64_t key = (static_cast<std::uint64_t>(f.number) << 3) | static_cast<std::uint8_t>(key_wire);
            f.key_len = static_cast<std::uint8_t>(wire::put_varint(f.key, key) - f.key);
            plan.fields.push_back(std::move(f));
            max_number = std::max(max_number, static_cast<std::uint32_t>(fd->number()));
        }
        std::sort(plan.fields.begin(), plan.fields.end(),
                  [](const FieldPlan& a, const FieldPlan& b) { return a.number < b.number; });
        // Field numbers of these files are small; a direct table keeps lookups to one load.
        plan.by_number.assign(std::min<std::uint32_t>(max_number, 4096) + 1, -1);
        for (std::size_t i = 0; i < plan.fields.size(); ++i) {
            if (plan.fields[i].number < plan.by_number.size())
                plan.by_number[plan.fields[i].number] = static_cast<std::int16_t>(i);
        }
        if (max_number >= plan.by_number.size()) {
            std::fprintf(stderr, "zuv::proto: %s uses field numbers beyond 4096\n", d->full_name().c_str());
            std::abort();
        }
        for (const FieldPlan& f : plan.fields) plan.by_name.push_back(&f);
        std::sort(plan.by_name.begin(), plan.by_name.end(),
                  [](const FieldPlan* a, const FieldPlan* b) { return a->name < b->name; });
        for (FieldPlan& f : plan.fields) {
            if (f.kind == Kind::Message) f.nested = &get_locked(f.fd->message_type());
        }
    }

    std::mutex mutex_;
    std::unordered_map<const Descriptor*, std::unique_ptr<MessagePlan>> plans_;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: plans outlive every static user
    return *r;
}

}  // namespace

std::string record_name(const Descriptor* d) {
    for (const auto& [full, recased] : kRecased) {
        if (d->full_name() == full) return std::string(recased);
    }
    return d->name();
}

const MessagePlan& plan_for(const Descriptor* d) {
    // A small per-thread cache in front of the locked registry: lookups stay lock-free.
    struct Slot {
        const Descriptor* key = nullptr;
        const MessagePlan* plan = nullptr;
    };
    thread_local std::array<Slot, 64> cache{};
    Slot& slot = cache[(reinterpret_cast<std::uintptr_t>(d) >> 4) & 63];
    if (slot.key != d) {
        slot.plan = &registry().get(d);
        slot.key = d;
    }
    return *slot.plan;
}

}  // namespace zuv::proto::detail
