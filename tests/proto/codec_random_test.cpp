// Bounded random inputs for the codec: random records round-trip byte for byte against
// libprotobuf, and random or damaged bytes never crash the decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include "proto/codec.hpp"
#include "support.hpp"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::Reflection;

class Filler {
public:
    explicit Filler(std::uint32_t seed) : rng_(seed) {}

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
            case 1: return std::numeric_limits<float>::quiet_NaN();
            case 2: return std::numeric_limits<float>::infinity();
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
            default: FAIL() << "unexpected field type in " << f->full_name();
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
            default: FAIL() << "unexpected field type in " << f->full_name();
        }
    }

    std::mt19937 rng_;
};

std::unique_ptr<Message> fresh(const Descriptor* d) {
    return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(d)->New());
}

TEST(CodecRandom, RecordsMatchLibprotobufByteForByte) {
    Filler filler(20261212);
    google::protobuf::DynamicMessageFactory dynamic_factory;
    for (const Descriptor* d : zuv::proto::test::all_message_types()) {
        if (d->options().map_entry()) continue;
        for (int round = 0; round < 60; ++round) {
            auto record = fresh(d);
            filler.fill(*record, 0);
            // No negative zero in these records: libprotobuf writes it, this system never does.
            std::string theirs;
            ASSERT_TRUE(record->SerializeToString(&theirs));
            const std::string ours = zuv::proto::encode(*record);
            ASSERT_EQ(zuv::proto::test::to_hex(ours), zuv::proto::test::to_hex(theirs))
                << zuv::proto::test::show(*record);
            ASSERT_EQ(zuv::proto::encoded_size(*record), ours.size());

            auto back = fresh(d);
            const auto decoded = zuv::proto::decode_into(theirs, *back);
            ASSERT_TRUE(decoded.has_value()) << decoded.error() << " " << zuv::proto::test::show(*record);
            ASSERT_EQ(zuv::proto::encode(*back), ours);

            // Records without generated code take the reflection path: same bytes.
            std::unique_ptr<Message> dynamic(dynamic_factory.GetPrototype(d)->New());
            ASSERT_TRUE(zuv::proto::decode_into(theirs, *dynamic).has_value());
            ASSERT_EQ(zuv::proto::encode(*dynamic), ours);
        }
    }
}

// Damaged encodings and plain noise: the decoder either fails with a text or gives a record
// that libprotobuf also reads from the same bytes.
TEST(CodecRandom, NoiseNeverCrashesTheDecoder) {
    Filler filler(7);
    std::mt19937 rng(99);
    for (const Descriptor* d : zuv::proto::test::all_message_types()) {
        if (d->options().map_entry()) continue;
        for (int round = 0; round < 150; ++round) {
            auto record = fresh(d);
            filler.fill(*record, 0);
            std::string bytes = zuv::proto::encode(*record);
            switch (rng() % 4) {
                case 0:  // flip bytes
                    for (int k = 0; k < 3 && !bytes.empty(); ++k) bytes[rng() % bytes.size()] = static_cast<char>(rng());
                    break;
                case 1:  // cut short
                    if (!bytes.empty()) bytes.resize(rng() % bytes.size());
                    break;
                case 2: {  // plain noise
                    bytes.resize(rng() % 40);
                    for (char& c : bytes) c = static_cast<char>(rng());
                    break;
                }
                default:  // keys of every wire type with small field numbers
                    bytes.clear();
                    for (int k = 0; k < 12; ++k) bytes.push_back(static_cast<char>(rng() % 0x60));
                    break;
            }
            auto out = fresh(d);
            const auto result = zuv::proto::decode_into(bytes, *out);
            if (result.has_value()) {
                auto oracle = fresh(d);
                ASSERT_TRUE(oracle->ParseFromString(bytes)) << zuv::proto::test::to_hex(bytes);
                ASSERT_EQ(zuv::proto::encode(*out), zuv::proto::encode(*oracle)) << zuv::proto::test::to_hex(bytes);
            } else {
                ASSERT_EQ(result.error().rfind("failed to decode Protobuf message: ", 0), 0u);
                ASSERT_EQ(out->ByteSizeLong(), 0u);
            }
        }
    }
}

}  // namespace
