#pragma once
// Reading and writing field values of a record: through the generated accessor table of the
// plan when the record is of the generated class the table was written for, through reflection
// otherwise (dynamic messages, and fields the tables leave to reflection).

#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_field.h>

#include "proto/accessors.hpp"
#include "proto/plan.hpp"

// The typed repeated-field views of reflection serve records without a table; their
// replacements hand out a different view type per call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zuv::proto::detail {

// One record being read or written, with what every field access needs.
template <class M>  // Message or const Message
struct Access {
    M& record;
    const google::protobuf::Reflection* reflection;
    bool direct;  // the plan's accessor tables were written for this record's class

    Access(M& m, const MessagePlan& plan)
        : record(m),
          reflection(nullptr),
          direct(plan.direct_type != nullptr && typeid(m) == *plan.direct_type) {
        // Asking a record for its reflection is a virtual call with a once-check inside;
        // a generated record's is known from its plan.
        reflection = direct ? plan.direct_reflection : m.GetReflection();
    }

    // The field's generated accessors of kind A, or null when the field goes through reflection.
    template <class A>
    const A* table(const FieldPlan& f) const {
        return direct && f.access != nullptr ? std::get_if<A>(f.access) : nullptr;
    }

    template <class T>
    T get(const FieldPlan& f) const {
        if (const auto* a = table<accessors::Scalar<T>>(f)) return a->get(record);
        if constexpr (std::is_same_v<T, std::int32_t>) return reflection->GetInt32(record, f.fd);
        else if constexpr (std::is_same_v<T, std::uint32_t>) return reflection->GetUInt32(record, f.fd);
        else if constexpr (std::is_same_v<T, bool>) return reflection->GetBool(record, f.fd);
        else if constexpr (std::is_same_v<T, float>) return reflection->GetFloat(record, f.fd);
        else return reflection->GetDouble(record, f.fd);
    }

    template <class T>
    void set(const FieldPlan& f, T v) const {
        if (const auto* a = table<accessors::Scalar<T>>(f)) return a->set(record, v);
        if constexpr (std::is_same_v<T, std::int32_t>) reflection->SetInt32(&record, f.fd, v);
        else if constexpr (std::is_same_v<T, std::uint32_t>) reflection->SetUInt32(&record, f.fd, v);
        else if constexpr (std::is_same_v<T, bool>) reflection->SetBool(&record, f.fd, v);
        else if constexpr (std::is_same_v<T, float>) reflection->SetFloat(&record, f.fd, v);
        else reflection->SetDouble(&record, f.fd, v);
    }

    template <class T>
    const google::protobuf::RepeatedField<T>& repeated(const FieldPlan& f) const {
        if (const auto* a = table<accessors::Repeated<T>>(f)) return a->get(record);
        return reflection->template GetRepeatedField<T>(record, f.fd);
    }

    template <class T>
    google::protobuf::RepeatedField<T>* mutable_repeated(const FieldPlan& f) const {
        if (const auto* a = table<accessors::Repeated<T>>(f)) return a->mutable_values(record);
        return reflection->template MutableRepeatedField<T>(&record, f.fd);
    }

    const std::string& string(const FieldPlan& f) const {
        if (const auto* a = table<accessors::Text>(f)) return a->get(record);
        std::string scratch;  // only used by storage kinds the codec's records do not have
        return reflection->GetStringReference(record, f.fd, &scratch);
    }

    void set_string(const FieldPlan& f, std::string value) const {
        if (const auto* a = table<accessors::Text>(f)) return a->set(record, std::move(value));
        reflection->SetString(&record, f.fd, std::move(value));
    }

    const google::protobuf::RepeatedPtrField<std::string>& strings(const FieldPlan& f) const {
        if (const auto* a = table<accessors::Texts>(f)) return a->get(record);
        return reflection->template GetRepeatedPtrField<std::string>(record, f.fd);
    }

    void add_string(const FieldPlan& f, std::string value) const {
        if (const auto* a = table<accessors::Texts>(f)) return a->mutable_values(record)->Add(std::move(value));
        reflection->AddString(&record, f.fd, std::move(value));
    }

    bool has_message(const FieldPlan& f) const {
        if (const auto* a = table<accessors::Nested>(f)) return a->has(record);
        return reflection->HasField(record, f.fd);
    }

    const google::protobuf::Message& message(const FieldPlan& f) const {
        if (const auto* a = table<accessors::Nested>(f)) return a->get(record);
        return reflection->GetMessage(record, f.fd);
    }

    google::protobuf::Message& mutable_message(const FieldPlan& f) const {
        if (const auto* a = table<accessors::Nested>(f)) return *a->mutable_value(record);
        return *reflection->MutableMessage(&record, f.fd);
    }

    int message_count(const FieldPlan& f) const {
        if (const auto* a = table<accessors::NestedList>(f)) return a->size(record);
        return reflection->FieldSize(record, f.fd);
    }

    const google::protobuf::Message& message_at(const FieldPlan& f, int i) const {
        if (const auto* a = table<accessors::NestedList>(f)) return a->get(record, i);
        return reflection->GetRepeatedMessage(record, f.fd, i);
    }

    google::protobuf::Message& add_message(const FieldPlan& f) const {
        if (const auto* a = table<accessors::NestedList>(f)) return *a->add(record);
        return *reflection->AddMessage(&record, f.fd);
    }
};

}  // namespace zuv::proto::detail

#pragma GCC diagnostic pop
