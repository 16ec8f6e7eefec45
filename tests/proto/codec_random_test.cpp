// Bounded random inputs for the codec: random records round-trip byte for byte against
// libprotobuf, and random or damaged bytes never crash the decoder.
#include <gtest/gtest.h>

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

std::unique_ptr<Message> fresh(const Descriptor* d) {
    return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(d)->New());
}

TEST(CodecRandom, RecordsMatchLibprotobufByteForByte) {
    zuv::proto::test::Filler filler(20261212);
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
    zuv::proto::test::Filler filler(7);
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
