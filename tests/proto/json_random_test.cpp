// Bounded random inputs for the JSON forms: every written reply reads back as the same
// message, and damaged or random bodies are refused with a well-formed rejection, never a crash.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <google/protobuf/descriptor.pb.h>

#include "proto/codec.hpp"
#include "proto/json.hpp"
#include "support.hpp"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

// Returns a new, empty message of d's generated type, owned by the caller through the unique_ptr.
std::unique_ptr<Message> fresh(const Descriptor* d) {
    return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// True if any field of d is a map. The tests below skip such types along with map entry types.
bool has_map(const Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) {
        if (d->field(i)->is_map()) return true;
    }
    return false;
}

// Checks the shape of a rejection: status 400 or 422 decides which fixed prefix the text must
// begin with, and the text must give a position with " at line ". An ASSERT failure here returns
// only from this helper, not from the calling test.
void expect_well_formed(const zuv::proto::JsonRejection& r, const std::string& body) {
    static const std::string k400 = "Failed to parse the request body as JSON: ";
    static const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
    const std::string& prefix = r.status == 400 ? k400 : k422;
    ASSERT_TRUE(r.status == 400 || r.status == 422) << body;
    // rfind with a start position of 0 can match only at the beginning, so a result of 0 means the
    // text starts with the prefix.
    ASSERT_EQ(r.text.rfind(prefix, 0), 0u) << r.text;
    ASSERT_NE(r.text.find(" at line "), std::string::npos) << r.text;
}

// Every written reply for a type without maps must read back as a message whose binary encoding
// matches the original byte for byte.
TEST(JsonRandom, WrittenRepliesReadBack) {
    zuv::proto::test::Filler filler(4242, /*finite_only=*/true);
    for (const Descriptor* d : zuv::proto::test::all_message_types()) {
        if (d->options().map_entry() || has_map(d)) continue;
        for (int round = 0; round < 40; ++round) {
            auto record = fresh(d);
            filler.fill(*record, 0);
            const std::string json = zuv::proto::to_json(*record);
            auto back = fresh(d);
            const auto r = zuv::proto::read_json_body(json, *back);
            ASSERT_TRUE(r.has_value()) << r.error().text << "\n" << json;
            ASSERT_EQ(zuv::proto::encode(*back), zuv::proto::encode(*record)) << json;
        }
    }
}

// One to four random edits (replace, insert or erase) are made to a valid reply. Success is
// allowed, but any refusal must have the well-formed shape.
TEST(JsonRandom, DamagedBodiesAreRefusedCleanly) {
    zuv::proto::test::Filler filler(77, /*finite_only=*/true);
    std::mt19937 rng(5);
    static const char kAlphabet[] = "{}[]\",:0123456789-+.eE \n\\utrfnalsx\x01\xC3\xA9\xFF";
    for (const Descriptor* d : zuv::proto::test::all_message_types()) {
        if (d->options().map_entry() || has_map(d)) continue;
        for (int round = 0; round < 60; ++round) {
            auto record = fresh(d);
            filler.fill(*record, 0);
            std::string body = zuv::proto::to_json(*record);
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < edits; ++k) {
                // An empty body gives position 0. Insert works there, while replace and erase are
                // skipped.
                const std::size_t at = body.empty() ? 0 : rng() % body.size();
                // The last character of the array is the terminating zero from the string literal,
                // and subtracting 1 keeps it out of the draws.
                const char c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
                switch (rng() % 3) {
                    case 0: if (!body.empty()) body[at] = c; break;
                    case 1: body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                    default: if (!body.empty()) body.erase(at, 1); break;
                }
            }
            auto out = fresh(d);
            const auto r = zuv::proto::read_json_body(body, *out);
            if (!r) expect_well_formed(r.error(), body);
        }
    }
}

// Random bodies of 0 to 47 characters, drawn from JSON punctuation, are sent to one message type.
// Only refusals are checked, since a random body may happen to be valid.
TEST(JsonRandom, NoiseAndDeepNesting) {
    std::mt19937 rng(11);
    const auto* d = zuv::proto::test::make("zuv.msp.SetLedStripConfig")->GetDescriptor();
    static const char kAlphabet[] = "{}[]\",:01-.e \"a\\n";
    for (int round = 0; round < 3000; ++round) {
        std::string body;
        const std::size_t len = rng() % 48;
        for (std::size_t k = 0; k < len; ++k) body += kAlphabet[rng() % (sizeof kAlphabet - 1)];
        auto out = fresh(d);
        const auto r = zuv::proto::read_json_body(body, *out);
        if (!r) expect_well_formed(r.error(), body);
    }
    // Far deeper than any stack allows, in a skipped value and in a nested message.
    for (const std::string& body : {"{\"x\":" + std::string(1 << 20, '['), "{\"x\":" + std::string(1 << 19, '{') ,
                                    "[1," + std::string(1 << 20, '[')}) {
        auto out = fresh(d);
        const auto r = zuv::proto::read_json_body(body, *out);
        // These bodies never close their brackets, so each one must be refused rather than read as
        // valid.
        ASSERT_FALSE(r.has_value());
        // Only the first 20 characters go into a failure message, so a failure does not print a
        // megabyte of brackets.
        expect_well_formed(r.error(), body.substr(0, 20));
    }
}

}  // namespace
