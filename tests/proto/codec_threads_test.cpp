// The codec keeps no state beyond its per-type tables: many threads may encode and decode at
// once, including the very first use of every message type.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.pb.h>

#include "proto/codec.hpp"
#include "proto/json.hpp"
#include "support.hpp"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

TEST(CodecThreads, FirstUseFromManyThreadsAtOnce) {
    // Records and their libprotobuf bytes are made up front; the codec has not run yet.
    std::vector<std::unique_ptr<Message>> records;
    std::vector<std::string> bytes;
    zuv::proto::test::Filler filler(31);
    for (const Descriptor* d : zuv::proto::test::all_message_types()) {
        if (d->options().map_entry()) continue;
        records.emplace_back(MessageFactory::generated_factory()->GetPrototype(d)->New());
        bool has_map = false;
        for (int i = 0; i < d->field_count(); ++i) has_map = has_map || d->field(i)->is_map();
        if (!has_map) filler.fill(*records.back(), 0);
        bytes.push_back(records.back()->SerializeAsString());
    }

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Each thread walks the types from a different start.
                for (std::size_t k = 0; k < records.size(); ++k) {
                    const std::size_t i = (k + static_cast<std::size_t>(t) * 17) % records.size();
                    std::unique_ptr<Message> back(records[i]->New());
                    if (!zuv::proto::decode_into(bytes[i], *back) ||
                        zuv::proto::encode(*back) != zuv::proto::encode(*records[i]) ||
                        zuv::proto::to_json(*back) != zuv::proto::to_json(*records[i])) {
                        ++mismatches;
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
