// The generated accessor tables: every field of every message of the .proto files has one, the
// codec's plans use them for generated records, and records without generated code keep going
// through reflection.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <typeinfo>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include "proto/accessors.hpp"
#include "proto/field_access.hpp"
#include "proto/plan.hpp"
#include "support.hpp"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using zuv::proto::detail::Access;
using zuv::proto::detail::plan_for;

bool is_project_file(const Descriptor* d) { return d->file()->package().starts_with("zuv."); }

TEST(AccessorTable, ListsEveryMessageOfTheProjectFilesOnce) {
    std::set<std::string> expected;
    for (const Descriptor* d : zuv::proto::test::all_message_types()) {
        if (is_project_file(d) && !d->options().map_entry()) expected.insert(d->full_name());
    }
    std::set<std::string> listed;
    for (const auto& m : zuv::proto::accessors::generated()) {
        EXPECT_TRUE(listed.insert(m.full_name).second) << m.full_name << " listed twice";
        EXPECT_EQ(zuv::proto::accessors::find(*m.type), &m);
    }
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(zuv::proto::accessors::find(typeid(int)), nullptr);
}

TEST(AccessorTable, GeneratedRecordsUseItForEveryFieldButMaps) {
    google::protobuf::DynamicMessageFactory dynamic_factory;
    for (const Descriptor* d : zuv::proto::test::all_message_types()) {
        if (d->options().map_entry() || !is_project_file(d)) continue;
        SCOPED_TRACE(d->full_name());
        const Message& prototype = *MessageFactory::generated_factory()->GetPrototype(d);
        const auto& plan = plan_for(prototype);
        ASSERT_NE(plan.direct_type, nullptr);
        EXPECT_EQ(*plan.direct_type, typeid(prototype));
        ASSERT_EQ(plan.fields.size(), static_cast<std::size_t>(d->field_count()));
        for (const auto& f : plan.fields) {
            // Maps go through reflection, which keeps their entries in the order libprotobuf does.
            EXPECT_EQ(f.access == nullptr, f.fd->is_map()) << f.name;
        }
        EXPECT_TRUE((Access<const Message>(prototype, plan).direct));

        // A dynamic record of the same type shares the plan but not the class.
        const Message& dynamic = *dynamic_factory.GetPrototype(d);
        EXPECT_EQ(&plan_for(dynamic), &plan);
        EXPECT_FALSE((Access<const Message>(dynamic, plan).direct));
    }
}

TEST(AccessorTable, WellKnownTypesFromLibprotobufGoThroughReflection) {
    const auto empty = zuv::proto::test::make("google.protobuf.Empty");
    const auto& plan = plan_for(*empty);
    EXPECT_EQ(plan.direct_type, nullptr);
    EXPECT_TRUE(plan.fields.empty());
}

}  // namespace
