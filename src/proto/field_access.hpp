#pragma once
// Reading and writing field values of a record: straight through the offsets of the plan when
// the record has the layout they were found in, through reflection otherwise.

#include <cstring>
#include <string>
#include <typeinfo>
#include <utility>
#include <type_traits>

#include <google/protobuf/arenastring.h>
#include <google/protobuf/message.h>
#include <google/protobuf/repeated_field.h>

#include "proto/plan.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zuv::proto::detail {

// One record being read or written, with what every field access needs.
template <class M>  // Message or const Message
struct Access {
    M& record;
    const google::protobuf::Reflection* reflection;
    bool direct;  // the plan's offsets describe this record

    Access(M& m, const MessagePlan& plan)
        : record(m),
          reflection(nullptr),
          direct(plan.direct_type != nullptr && typeid(m) == *plan.direct_type) {
        // Asking a record for its reflection is a virtual call with a once-check inside;
        // a generated record's is known from its plan.
        reflection = direct ? plan.direct_reflection : m.GetReflection();
    }

    auto* at(const FieldPlan& f) const {
        using Byte = std::conditional_t<std::is_const_v<M>, const char, char>;
        return reinterpret_cast<Byte*>(&record) + f.offset;
    }

    template <class T>
    T get(const FieldPlan& f) const {
        if (direct && f.offset >= 0) {
            T v;
            std::memcpy(&v, at(f), sizeof v);
            return v;
        }
        using google::protobuf::Reflection;
        if constexpr (std::is_same_v<T, std::int32_t>) return reflection->GetInt32(record, f.fd);
        else if constexpr (std::is_same_v<T, std::uint32_t>) return reflection->GetUInt32(record, f.fd);
        else if constexpr (std::is_same_v<T, bool>) return reflection->GetBool(record, f.fd);
        else if constexpr (std::is_same_v<T, float>) return reflection->GetFloat(record, f.fd);
        else return reflection->GetDouble(record, f.fd);
    }

    template <class T>
    void set(const FieldPlan& f, T v) const {
        if (direct && f.offset >= 0) {
            std::memcpy(at(f), &v, sizeof v);
            return;
        }
        if constexpr (std::is_same_v<T, std::int32_t>) reflection->SetInt32(&record, f.fd, v);
        else if constexpr (std::is_same_v<T, std::uint32_t>) reflection->SetUInt32(&record, f.fd, v);
        else if constexpr (std::is_same_v<T, bool>) reflection->SetBool(&record, f.fd, v);
        else if constexpr (std::is_same_v<T, float>) reflection->SetFloat(&record, f.fd, v);
        else reflection->SetDouble(&record, f.fd, v);
    }

    template <class T>
    const google::protobuf::RepeatedField<T>& repeated(const FieldPlan& f) const {
        if (direct && f.offset >= 0) return *reinterpret_cast<const google::protobuf::RepeatedField<T>*>(at(f));
        return reflection->template GetRepeatedField<T>(record, f.fd);
    }

    const std::string& string(const FieldPlan& f) const {
        if (direct && f.offset >= 0)
            return reinterpret_cast<const google::protobuf::internal::ArenaStringPtr*>(at(f))->Get();
        std::string scratch;  // only used by storage kinds generated records do not have
        return reflection->GetStringReference(record, f.fd, &scratch);
    }

    void set_string(const FieldPlan& f, std::string value) const {
        if (direct && f.offset >= 0) {
            reinterpret_cast<google::protobuf::internal::ArenaStringPtr*>(at(f))->Set(std::move(value),
                                                                                       record.GetArena());
            return;
        }
        reflection->SetString(&record, f.fd, std::move(value));
    }

    template <class T>
    google::protobuf::RepeatedField<T>* mutable_repeated(const FieldPlan& f) const {
        if (direct && f.offset >= 0) return reinterpret_cast<google::protobuf::RepeatedField<T>*>(at(f));
        return reflection->template MutableRepeatedField<T>(&record, f.fd);
    }
};

}  // namespace zuv::proto::detail

#pragma GCC diagnostic pop
