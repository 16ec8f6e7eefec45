#pragma once
// Helpers shared by the message tests: records by full name, hex text, and every message type
// of the .proto files.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace zuv::proto::test {

// "0A 03 6d" -> bytes; blanks are ignored.
std::string hex(std::string_view text);
std::string to_hex(std::string_view bytes);

// A new record of the named type ("zuv.msp.Attitude"), filled from protobuf text format.
std::unique_ptr<google::protobuf::Message> make(std::string_view full_name, std::string_view text = "");

// The same, as a dynamic record: no generated code, so the codec goes through reflection.
std::unique_ptr<google::protobuf::Message> make_dynamic(std::string_view full_name, std::string_view text = "");

// Every message type of the .proto files (nested ones included), in a fixed order.
const std::vector<const google::protobuf::Descriptor*>& all_message_types();

// The record as text format, for failure messages.
std::string show(const google::protobuf::Message& m);

// Fills records with random values of every kind, nested records included; map fields are
// left out (libprotobuf keeps no order for them).
class Filler {
    using Descriptor = google::protobuf::Descriptor;
    using FieldDescriptor = google::protobuf::FieldDescriptor;
    using Message = google::protobuf::Message;
    using Reflection = google::protobuf::Reflection;

public:
    explicit Filler(std::uint32_t seed, bool finite_only = false) : rng_(seed), finite_only_(finite_only) {}

    void fill(Message& m, int depth) {
        const Reflection* r = m.GetReflection();
        const Descriptor* d = m.GetDescriptor();
        for (int i = 0; i < d->field_count(); ++i) {
            const FieldDescriptor* f = d->field(i);
            if (chance(3)) continue;  // leave some fields at their default
            // Maps keep no order in libprotobuf; the one map of the files never travels here.
            if (f->is_map()) continue;
            if (f->is_repeated()) {
                const int n = static_cast<int>(rng_() % 5);
                for (int k = 0; k < n; ++k) add(m, r, f, depth);
            } else {
                set(m, r, f, depth);
            }
        }
    }

private:
    bool chance(int one_in) { return rng_() % static_cast<unsigned>(one_in) == 0; }

    std::int32_t int32() {
        switch (rng_() % 4) {
            case 0: return 0;
            case 1: return -static_cast<std::int32_t>(rng_() % 1000);
            case 2: return static_cast<std::int32_t>(rng_());
            default: return static_cast<std::int32_t>(rng_() % 300);
        }
    }
    float real() {
        switch (rng_() % 6) {
            case 0: return 0.0f;
            case 1: return finite_only_ ? 1.5f : std::numeric_limits<float>::quiet_NaN();
            case 2: return finite_only_ ? -0.25f : std::numeric_limits<float>::infinity();
            default: return static_cast<float>(static_cast<std::int32_t>(rng_())) / 1024.0f;
        }
    }
    std::string text(bool utf8) {
        static const char* pieces[] = {"a", "Z", "\"", "\\", "\n", "\xD0\x9F", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " "};
        std::string s;
        const int n = static_cast<int>(rng_() % 6);
        for (int i = 0; i < n; ++i) {
            if (utf8) {
                s += pieces[rng_() % (sizeof pieces / sizeof *pieces)];
            } else {
                s += static_cast<char>(rng_());
            }
        }
        return s;
    }

    void set(Message& m, const Reflection* r, const FieldDescriptor* f, int depth) {
        switch (f->type()) {
            case FieldDescriptor::TYPE_INT32: r->SetInt32(&m, f, int32()); break;
            case FieldDescriptor::TYPE_UINT32: r->SetUInt32(&m, f, static_cast<std::uint32_t>(int32())); break;
            case FieldDescriptor::TYPE_BOOL: r->SetBool(&m, f, chance(2)); break;
            case FieldDescriptor::TYPE_FLOAT: r->SetFloat(&m, f, real()); break;
            case FieldDescriptor::TYPE_DOUBLE: r->SetDouble(&m, f, static_cast<double>(real()) * 3.25); break;
            case FieldDescriptor::TYPE_STRING: r->SetString(&m, f, text(true)); break;
            case FieldDescriptor::TYPE_BYTES: r->SetString(&m, f, text(false)); break;
            case FieldDescriptor::TYPE_MESSAGE:
                if (depth < 4) fill(*r->MutableMessage(&m, f), depth + 1);
                break;
            default: ADD_FAILURE() << "unexpected field type in " << f->full_name();
        }
    }
    void add(Message& m, const Reflection* r, const FieldDescriptor* f, int depth) {
        switch (f->type()) {
            case FieldDescriptor::TYPE_INT32: r->AddInt32(&m, f, int32()); break;
            case FieldDescriptor::TYPE_UINT32: r->AddUInt32(&m, f, static_cast<std::uint32_t>(int32())); break;
            case FieldDescriptor::TYPE_BOOL: r->AddBool(&m, f, chance(2)); break;
            case FieldDescriptor::TYPE_FLOAT: r->AddFloat(&m, f, real()); break;
            case FieldDescriptor::TYPE_DOUBLE: r->AddDouble(&m, f, static_cast<double>(real())); break;
            case FieldDescriptor::TYPE_STRING: r->AddString(&m, f, text(true)); break;
            case FieldDescriptor::TYPE_BYTES: r->AddString(&m, f, text(false)); break;
            case FieldDescriptor::TYPE_MESSAGE: {
                Message* sub = r->AddMessage(&m, f);
                if (depth < 4) fill(*sub, depth + 1);
                break;
            }
            default: ADD_FAILURE() << "unexpected field type in " << f->full_name();
        }
    }

    std::mt19937 rng_;
    bool finite_only_;
};


}  // namespace zuv::proto::test
