#include "proto/plan.hpp"

#include <google/protobuf/arenastring.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <cstdio>
#include <malloc.h>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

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

// Finds where a record keeps its scalar fields, so that the codec can read and write them
// without a reflection call per value. A fresh record owns nothing outside its own object, so
// its bytes are the whole record: setting one field through reflection changes exactly the
// bytes of that field's value. Every location found is checked by reading and writing through
// it; a field whose bytes cannot be told apart keeps going through reflection.
class FieldLocator {
public:
    explicit FieldLocator(const Message& prototype)
        : probe_(prototype.New()),
          reflection_(probe_->GetReflection()),
          // Never scan past the allocation, whatever the space-used account says.
          size_(std::min(probe_->SpaceUsedLong(), malloc_usable_size(probe_.get()))) {}

    const Reflection* reflection() const { return reflection_; }

    std::int32_t locate(const FieldPlan& f) {
        if (f.repeated) {
            switch (f.kind) {
                case Kind::Int32: return repeated<std::int32_t>(f);
                case Kind::UInt32: return repeated<std::uint32_t>(f);
                case Kind::Bool: return repeated<bool>(f);
                case Kind::Float: return repeated<float>(f);
                case Kind::Double: return repeated<double>(f);
                default: return -1;
            }
        }
        switch (f.kind) {
            case Kind::Int32: return scalar<std::int32_t>(f, 0x5A6B7C1D, -0x12345679);
            case Kind::UInt32: return scalar<std::uint32_t>(f, 0xA5B6C7D8u, 0x01020304u);
            case Kind::Bool: return scalar<bool>(f, true, false);
            case Kind::Float: return scalar<float>(f, -1.2345678f, 3.5e7f);
            case Kind::Double: return scalar<double>(f, -1.234567890123e-7, 6.02e23);
            case Kind::String:
            case Kind::Bytes: return string(f);
            default: return -1;
        }
    }

private:
    const char* base() const { return reinterpret_cast<const char*>(probe_.get()); }

    template <class T>
    void set(const FieldDescriptor* fd, T v) {
        Message* m = probe_.get();
        if constexpr (std::is_same_v<T, std::int32_t>) reflection_->SetInt32(m, fd, v);
        else if constexpr (std::is_same_v<T, std::uint32_t>) reflection_->SetUInt32(m, fd, v);
        else if constexpr (std::is_same_v<T, bool>) reflection_->SetBool(m, fd, v);
        else if constexpr (std::is_same_v<T, float>) reflection_->SetFloat(m, fd, v);
        else reflection_->SetDouble(m, fd, v);
    }

    template <class T>
    T get(const FieldDescriptor* fd) const {
        if constexpr (std::is_same_v<T, std::int32_t>) return reflection_->GetInt32(*probe_, fd);
        else if constexpr (std::is_same_v<T, std::uint32_t>) return reflection_->GetUInt32(*probe_, fd);
        else if constexpr (std::is_same_v<T, bool>) return reflection_->GetBool(*probe_, fd);
        else if constexpr (std::is_same_v<T, float>) return reflection_->GetFloat(*probe_, fd);
        else return reflection_->GetDouble(*probe_, fd);
    }

    template <class T>
    std::int32_t scalar(const FieldPlan& f, T first, T second) {
        std::vector<char> before(base(), base() + size_);
        set<T>(f.fd, first);
        std::size_t lo = size_, hi = 0;
        for (std::size_t i = 0; i < size_; ++i) {
            if (before[i] != base()[i]) {
                lo = std::min(lo, i);
                hi = i + 1;
            }
        }
        set<T>(f.fd, T{});
        if (hi - lo != sizeof(T) || lo % alignof(T) != 0) return -1;
        auto* at = reinterpret_cast<char*>(probe_.get()) + lo;
        T seen;
        set<T>(f.fd, first);
        std::memcpy(&seen, at, sizeof seen);
        if (std::memcmp(&seen, &first, sizeof seen) != 0) return -1;
        std::memcpy(at, &second, sizeof second);
        if (get<T>(f.fd) != second) return -1;
        set<T>(f.fd, T{});
        return static_cast<std::int32_t>(lo);
    }

    // A string field is one ArenaStringPtr: setting a long text changes exactly its pointer.
    std::int32_t string(const FieldPlan& f) {
        using google::protobuf::internal::ArenaStringPtr;
        std::vector<char> before(base(), base() + size_);
        reflection_->SetString(probe_.get(), f.fd, std::string(64, 'x'));
        std::size_t lo = size_, hi = 0;
        for (std::size_t i = 0; i < size_; ++i) {
            if (before[i] != base()[i]) {
                lo = std::min(lo, i);
                hi = i + 1;
            }
        }
        std::string scratch;
        const std::string* held = &reflection_->GetStringReference(*probe_, f.fd, &scratch);
        std::int32_t found = -1;
        if (hi > lo && hi - lo <= sizeof(ArenaStringPtr) && lo % alignof(ArenaStringPtr) == 0 &&
            lo + sizeof(ArenaStringPtr) <= size_) {
            auto* at = reinterpret_cast<ArenaStringPtr*>(reinterpret_cast<char*>(probe_.get()) + lo);
            if (&at->Get() == held) {
                at->Set(std::string("second"), probe_->GetArena());
                if (reflection_->GetStringReference(*probe_, f.fd, &scratch) == "second") found = static_cast<std::int32_t>(lo);
            }
        }
        reflection_->SetString(probe_.get(), f.fd, std::string());
        return found;
    }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    template <class T>
    std::int32_t repeated(const FieldPlan& f) {
        const auto* field = &reflection_->GetRepeatedField<T>(*probe_, f.fd);
        const std::ptrdiff_t at = reinterpret_cast<const char*>(field) - base();
        if (at < 0 || static_cast<std::size_t>(at) + sizeof(*field) > size_) return -1;
        if (reflection_->MutableRepeatedField<T>(probe_.get(), f.fd) != field) return -1;
        return static_cast<std::int32_t>(at);
    }
#pragma GCC diagnostic pop

    std::unique_ptr<Message> probe_;
    const Reflection* reflection_;
    std::size_t size_;
};

// Only records of generated classes have a layout fixed per type; other records (dynamic
// messages) go through reflection.
void locate_fields(MessagePlan& plan, const Message& prototype) {
    const Descriptor* d = prototype.GetDescriptor();
    if (d->file()->pool() != google::protobuf::DescriptorPool::generated_pool()) return;
    const Message* generated = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    if (generated == nullptr || typeid(*generated) != typeid(prototype)) return;
    // A fresh record owns memory of its own only for map fields; without them its space used is
    // its object size, which the locator scans. Map entries have a layout of their own.
    if (d->options().map_entry()) return;
    for (int i = 0; i < d->field_count(); ++i) {
        if (d->field(i)->is_map()) return;
    }
    FieldLocator locator(*generated);
    plan.direct_type = &typeid(*generated);
    plan.direct_reflection = locator.reflection();
    for (FieldPlan& f : plan.fields) f.offset = locator.locate(f);
}

class Registry {
public:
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
        plans_.emplace(d, std::move(owned));
        fill(plan, record);
        return plan;
    }

    void fill(MessagePlan& plan, const Message& record) {
        const Descriptor* d = record.GetDescriptor();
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
        plan.declared = plan.by_name;
        std::sort(plan.declared.begin(), plan.declared.end(),
                  [](const FieldPlan* a, const FieldPlan* b) { return a->fd->index() < b->fd->index(); });
        plan.json_expected = "struct " + plan.record_name;
        std::sort(plan.by_name.begin(), plan.by_name.end(),
                  [](const FieldPlan* a, const FieldPlan* b) { return a->name < b->name; });
        locate_fields(plan, record);
        const Reflection* r = record.GetReflection();
        for (FieldPlan& f : plan.fields) {
            // The nested type's default instance stands in for its records.
            if (f.kind == Kind::Message)
                f.nested = &get_locked(*r->GetMessageFactory()->GetPrototype(f.fd->message_type()));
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

const MessagePlan& plan_for(const Message& record) {
    // Generated records find their plan by their class, without a lock and without the virtual
    // call behind GetDescriptor(); plans never move or die, so publishing a pointer is enough.
    static std::array<std::atomic<const MessagePlan*>, 256> cache{};
    const std::type_info& type = typeid(record);
    auto& slot = cache[std::hash<const std::type_info*>{}(&type) % cache.size()];
    if (const MessagePlan* p = slot.load(std::memory_order_acquire); p != nullptr && p->direct_type == &type)
        return *p;
    const MessagePlan& plan = registry().get(record);
    if (plan.direct_type == &type) slot.store(&plan, std::memory_order_release);
    return plan;
}

}  // namespace zuv::proto::detail
