/*
 * Builds the field table of each message type once, caches it, and shares it with the encoder, the
 * decoder and the JSON forms. Registry::get_locked creates each MessagePlan under a single mutex
 * and inserts it into the map before filling it, so types that refer to themselves terminate. fill
 * reads the descriptor into FieldPlans, precomputes each key's varint, and builds the number, name
 * and declaration-order indexes. It then binds generated accessors when the table matches and
 * resolves nested message types recursively. plan_for puts a lock-free cache keyed by record class
 * in front of the registry, and a registry that is never destroyed owns the plans on the heap, so
 * the references it hands out stay valid.
 */
#include "proto/plan.hpp"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "proto/accessors.hpp"

namespace zuv::proto::detail {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Records are named in upper camel case; for these messages that differs from the .proto name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kRecased{{
    {"zuv.msp.RC", "Rc"},
    {"zuv.msp.UID", "Uid"},
    {"zuv.msp.FCVersion", "FcVersion"},
    {"zuv.msp.SetRawRC", "SetRawRc"},
    {"zuv.vis.QRCodeData", "QrCodeData"},
    {"zuv.vis.QRCodeData.QRCode", "QrCode"},
}};

// Reached for field types outside Kind and for oneof members; the process stops rather than
// encoding them wrongly.
[[noreturn]] void unsupported(const FieldDescriptor* fd) {
    std::fprintf(stderr, "zuv::proto: field %s has a type the codec does not handle\n", fd->full_name().c_str());
    std::abort();
}

// Any other protobuf type, such as TYPE_INT64 or TYPE_ENUM, falls to the default case and aborts.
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

// Gives the wire type of a single value; strings, bytes and messages are length-delimited.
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

// A repeated field must hold the Repeated alternative of the variant, and a singular field the
// Scalar one.
template <class T>
bool fits_scalar(const FieldPlan& f, const accessors::FieldAccess& a) {
    return f.repeated ? std::holds_alternative<accessors::Repeated<T>>(a) : std::holds_alternative<accessors::Scalar<T>>(a);
}

// Whether a table entry is of the field's kind.
bool fits(const FieldPlan& f, const accessors::FieldAccess& a) {
    // ByReflection fits any field; that field's access stays null, so it is read through
    // reflection.
    if (std::holds_alternative<accessors::ByReflection>(a)) return true;
    switch (f.kind) {
        case Kind::Int32: return fits_scalar<std::int32_t>(f, a);
        case Kind::UInt32: return fits_scalar<std::uint32_t>(f, a);
        case Kind::Bool: return fits_scalar<bool>(f, a);
        case Kind::Float: return fits_scalar<float>(f, a);
        case Kind::Double: return fits_scalar<double>(f, a);
        case Kind::String:
        case Kind::Bytes:
            return f.repeated ? std::holds_alternative<accessors::Texts>(a) : std::holds_alternative<accessors::Text>(a);
        case Kind::Message:
            return f.repeated ? std::holds_alternative<accessors::NestedList>(a)
                              : std::holds_alternative<accessors::Nested>(a);
    }
    return false;
}

// Generated records of the project's message types are read and written through their
// accessor table; a table that does not match the descriptor field for field is not used, so
// the message goes through reflection.
void attach_accessors(MessagePlan& plan) {
    const Descriptor* d = plan.descriptor;
    // Types without a generated class have no prototype here, so their plans stay on reflection
    // with direct_type null.
    const Message* generated = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    if (generated == nullptr) return;
    const accessors::MessageEntry* entry = accessors::find(typeid(*generated));
    // The count check together with the per-number lookup below means that every plan field has
    // exactly one matching entry.
    if (entry == nullptr || d->full_name() != entry->full_name || entry->fields.size() != plan.fields.size()) return;
    std::vector<const accessors::FieldAccess*> found(plan.fields.size());
    for (std::size_t i = 0; i < plan.fields.size(); ++i) {
        const FieldPlan& f = plan.fields[i];
        const auto e = std::find_if(entry->fields.begin(), entry->fields.end(),
                                    [&](const accessors::FieldEntry& x) { return x.number == static_cast<int>(f.number); });
        // Any mismatch returns before the assignment loop, so a plan is either bound as a whole or
        // left untouched.
        if (e == entry->fields.end() || !fits(f, e->access)) return;
        // A ByReflection entry leaves its slot null.
        if (!std::holds_alternative<accessors::ByReflection>(e->access)) found[i] = &e->access;
    }
    for (std::size_t i = 0; i < plan.fields.size(); ++i) plan.fields[i].access = found[i];
    // Set even when every entry is ByReflection; plan_for caches only plans whose direct_type is
    // set.
    plan.direct_type = &typeid(*generated);
    plan.direct_reflection = generated->GetReflection();
}

class Registry {
public:
    // Nested plans are built by recursing through get_locked while this lock is held, because
    // std::mutex cannot be locked twice by one thread.
    const MessagePlan& get(const Message& record) {
        std::lock_guard lock(mutex_);
        return get_locked(record);
    }

private:
    const MessagePlan& get_locked(const Message& record) {
        const Descriptor* d = record.GetDescriptor();
        if (auto it = plans_.find(d); it != plans_.end()) return *it->second;
        // Registered before its fields are filled, so message types that reach themselves resolve.
        auto owned = std::make_unique<MessagePlan>();
        MessagePlan& plan = *owned;
        // Inserted before fill so that a field which reaches this type again finds the same plan,
        // even though it is not yet filled.
        plans_.emplace(d, std::move(owned));
        fill(plan, record);
        return plan;
    }

    void fill(MessagePlan& plan, const Message& record) {
        const Descriptor* d = record.GetDescriptor();
        plan.descriptor = d;
        plan.record_name = record_name(d);
        // All pushes stay within this reservation, and by_name takes its pointers only after the
        // sort, so those pointers stay valid.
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
            // Repeated fields use wire type 2 in their key. A singular int32 field numbered 16
            // gives (16<<3)|0 = 128, which encodes as the varint 0x80 0x01, so key_len is 2.
            const std::uint64_t key = (static_cast<std::uint64_t>(f.number) << 3) | static_cast<std::uint8_t>(key_wire);
            f.key_len = static_cast<std::uint8_t>(wire::put_varint(f.key, key) - f.key);
            plan.fields.push_back(std::move(f));
            max_number = std::max(max_number, static_cast<std::uint32_t>(fd->number()));
        }
        std::sort(plan.fields.begin(), plan.fields.end(),
                  [](const FieldPlan& a, const FieldPlan& b) { return a.number < b.number; });
        // Field numbers of these files are small; a direct table keeps lookups to one load.
        plan.by_number.assign(std::min<std::uint32_t>(max_number, 4096) + 1, -1);
        // The table holds min(max_number, 4096)+1 entries, so a largest number of 10 gives 11
        // entries. Numbers past 4096 are skipped here and cause the abort below.
        for (std::size_t i = 0; i < plan.fields.size(); ++i) {
            if (plan.fields[i].number < plan.by_number.size())
                plan.by_number[plan.fields[i].number] = static_cast<std::int16_t>(i);
        }
        // Keeping numbers at or below 4096 also keeps every index within int16.
        if (max_number >= plan.by_number.size()) {
            std::fprintf(stderr, "zuv::proto: %s uses field numbers beyond 4096\n", d->full_name().c_str());
            std::abort();
        }
        for (const FieldPlan& f : plan.fields) plan.by_name.push_back(&f);
        plan.declared = plan.by_name;
        // The descriptor's index gives the order in which the .proto file declares the fields.
        std::sort(plan.declared.begin(), plan.declared.end(),
                  [](const FieldPlan* a, const FieldPlan* b) { return a->fd->index() < b->fd->index(); });
        plan.json_expected = "struct " + plan.record_name;
        // std::string comparison orders the names byte by byte, so "Z" sorts before "a".
        std::sort(plan.by_name.begin(), plan.by_name.end(),
                  [](const FieldPlan* a, const FieldPlan* b) { return a->name < b->name; });
        attach_accessors(plan);
        const Reflection* r = record.GetReflection();
        // Nested plans are resolved after the accessors are attached. A type that reaches itself
        // gets its own partly filled plan from plans_, which is complete once this fill returns.
        for (FieldPlan& f : plan.fields) {
            // The nested type's default instance stands in for its records.
            if (f.kind == Kind::Message)
                f.nested = &get_locked(*r->GetMessageFactory()->GetPrototype(f.fd->message_type()));
        }
    }

    std::mutex mutex_;
    // The map is keyed by descriptor pointer, so every record of one message type shares a single
    // plan.
    std::unordered_map<const Descriptor*, std::unique_ptr<MessagePlan>> plans_;
};

Registry& registry() {
    // Destroying the registry at exit could leave static users holding references to plans that no
    // longer exist.
    static Registry* r = new Registry;  // never destroyed: plans outlive every static user
    return *r;
}

}  // namespace

// Checks kRecased in order first, so "zuv.msp.RC" gives "Rc"; any other type gives the
// descriptor's short name.
std::string record_name(const Descriptor* d) {
    for (const auto& [full, recased] : kRecased) {
        if (d->full_name() == full) return std::string(recased);
    }
    return d->name();
}

const MessagePlan& plan_for(const Message& record) {
    // Generated records find their plan by their class, without a lock and without the virtual
    // call behind GetDescriptor(); plans never move or die, so publishing a pointer is enough.
    static std::array<std::atomic<const MessagePlan*>, 256> cache{};
    const std::type_info& type = typeid(record);
    // Two classes may hash to the same slot; they overwrite each other, and the direct_type
    // comparison rejects a plan that belongs to the other class.
    auto& slot = cache[std::hash<const std::type_info*>{}(&type) % cache.size()];
    // The acquire load pairs with the release store below, so a plan read from the cache is seen
    // fully filled.
    if (const MessagePlan* p = slot.load(std::memory_order_acquire); p != nullptr && p->direct_type == &type)
        return *p;
    const MessagePlan& plan = registry().get(record);
    // Only classes with an accessor table are cached; every other type takes the registry's lock
    // on each call.
    if (plan.direct_type == &type) slot.store(&plan, std::memory_order_release);
    return plan;
}

}  // namespace zuv::proto::detail
