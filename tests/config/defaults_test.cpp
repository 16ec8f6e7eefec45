// Built-in defaults, drone models, the value-tree round trip and the JSON form.

#include "config/defaults.hpp"
#include "config/json_value.hpp"
#include "config/mapping.hpp"
#include "proto/json.hpp"
#include "support.hpp"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

namespace zuv::config {
namespace {

namespace pb = google::protobuf;
using pb::util::MessageDifferencer;
using testing::field_text;

// Only exact, case-sensitive board identifiers match. Lower case, leading or trailing blanks,
// extra characters, prefixes and the empty string all give Unknown.
TEST(DroneModels, BoardIdentifiersMatchExactly) {
    const std::pair<const char*, DroneModel> table[] = {
        {"TQ58", DroneModel::Wren},     {"VLD7", DroneModel::Lark},     {"VLD7S", DroneModel::Kestrel},
        {"vld7", DroneModel::Unknown},  {"VLD7 ", DroneModel::Unknown}, {"VLD7SX", DroneModel::Unknown},
        {"", DroneModel::Unknown},      {" TQ58", DroneModel::Unknown}, {"TQ5", DroneModel::Unknown},
    };
    for (const auto& [board, model] : table) EXPECT_EQ(model_for_board(board), model) << '"' << board << '"';
    // The comparison uses the full length of the view, so a trailing NUL byte makes the identifier
    // differ.
    EXPECT_EQ(model_for_board(std::string_view("VLD7\0", 5)), DroneModel::Unknown);
    EXPECT_EQ(model_name(DroneModel::Wren), "Wren");
    EXPECT_EQ(model_name(DroneModel::Lark), "Lark");
    EXPECT_EQ(model_name(DroneModel::Kestrel), "Kestrel");
    EXPECT_EQ(model_name(DroneModel::Unknown), "Unknown");
}

// No model and an unknown model both return the very object from default_config, which is checked
// by address. The other models are compared by value.
TEST(DroneModels, OnlyWrenDiffersAndOnlyInTheCameraUrl) {
    const Config& base = default_config();
    EXPECT_EQ(&model_default(std::nullopt), &base);
    EXPECT_EQ(&model_default(DroneModel::Unknown), &base);
    EXPECT_TRUE(MessageDifferencer::Equals(model_default(DroneModel::Lark), base));
    EXPECT_TRUE(MessageDifferencer::Equals(model_default(DroneModel::Kestrel), base));

    EXPECT_EQ(base.vision().camera().url(), "http://10.213.47.100:81/stream");
    EXPECT_EQ(base.vision().camera().url().size(), 30u);
    Config wren = model_default(DroneModel::Wren);
    EXPECT_EQ(wren.vision().camera().url(), "ws://10.213.47.100:81/");
    // Once the camera URL is copied back from the base, the two configs are equal, so the URL is
    // the only field that differs.
    wren.mutable_vision()->mutable_camera()->set_url(base.vision().camera().url());
    EXPECT_TRUE(MessageDifferencer::Equals(wren, base));
}

// Eight threads make the first call at the same time. All of them get the same address, so the
// shared default is built only once.
TEST(DroneModels, SharedDefaultsAreBuiltOnceUnderConcurrentFirstUse) {
    std::vector<const Config*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &model_default(DroneModel::Kestrel); });
    for (auto& t : threads) t.join();
    for (const auto* p : seen) EXPECT_EQ(p, seen.front());
}

TEST(BaseDefault, DroneLanAddressIsPrivateAndShared) {
    EXPECT_EQ(drone_lan_address.size(), 13u);
    EXPECT_TRUE(drone_lan_address.starts_with("10."));
    EXPECT_EQ(default_config().msp().ip(), drone_lan_address);
    EXPECT_EQ(default_config().gpio().address(), drone_lan_address);
}

// Every sub-message of the schema, at every depth, is present, and every scalar field has an
// entry in the defaults table.
void expect_complete(const pb::Message& msg, const std::string& prefix, const std::set<std::string>& paths) {
    // Walks the schema by reflection. A repeated message field must hold exactly one element,
    // which is checked under ".0.", as in "vision.blob.color.0.upper". A singular sub-message must
    // be set, and every other field's path must appear in the defaults table.
    const auto* d = msg.GetDescriptor();
    const auto* r = msg.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        const auto* f = d->field(i);
        const std::string path = prefix + f->name();
        if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && f->is_repeated()) {
            // ASSERT inside a void helper returns only from this call, not from the whole test.
            ASSERT_EQ(r->FieldSize(msg, f), 1) << path;
            expect_complete(r->GetRepeatedMessage(msg, f, 0), path + ".0.", paths);
        } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
            ASSERT_TRUE(r->HasField(msg, f)) << path;
            expect_complete(r->GetMessage(msg, f), path + ".", paths);
        } else {
            EXPECT_TRUE(paths.contains(path)) << "no default entry for " << path;
        }
    }
}

TEST(BaseDefault, EverySectionPresentEveryFieldListed) {
    std::set<std::string> paths;
    // A path listed twice fails the insert, so duplicate table entries are reported.
    for (const auto& e : default_entries()) EXPECT_TRUE(paths.insert(std::string(e.path)).second) << e.path;
    expect_complete(default_config(), "", paths);
}

TEST(BaseDefault, ValuesOfTheTables) {
    const std::pair<const char*, const char*> table[] = {
        {"project.name", "\"configuration-server\""},
        {"project.edition", "\"2026-01-16\""},
        {"logger.log_level", "\"info\""},
        {"logger.log_to_stdout", "true"},
        {"msp.baudrate", "115200"},
        {"msp.serial_port", "\"\""},
        {"navigation.grpc.port", "50052"},
        {"vision.grpc.port", "50053"},
        {"navigation.local.min_velocity", "-3"},
        {"navigation.local.mppi.num_samples", "2000"},
        {"navigation.command.cmd_takeoff.timing.stability", "2"},
        {"vision.blob.color.0.upper", "[255, 255, 255]"},
        {"vision.blob.color.0.lower", "[0, 0, 0]"},
        {"vision.aruco.dict", "\"DICT_ARUCO_ORIGINAL\""},
        {"gpio.port", "5759"},
    };
    for (const auto& [path, text] : table) EXPECT_EQ(field_text(default_config(), path), text) << path;
    const auto& smoother = default_config().navigation().global().smoother();
    // Each float default is widened to double and compared exactly, so any difference in its bits
    // is caught.
    EXPECT_EQ(static_cast<double>(smoother.max_angular_change()), 0.785398185253143310546875);
    EXPECT_EQ(static_cast<double>(smoother.corner_threshold()), 0.52359879016876220703125);
}

TEST(ValueTree, WrittenDefaultsReadBackUnchanged) {
    Config read;
    ASSERT_TRUE(from_config_value(to_config_value(default_config()), read).has_value());
    EXPECT_TRUE(MessageDifferencer::Equals(read, default_config()));

    // Absent stays absent, odd floats keep their bits, list kinds survive.
    Config odd = default_config();
    odd.mutable_navigation()->clear_command();
    odd.mutable_vision()->mutable_aruco()->set_size(std::numeric_limits<float>::denorm_min());
    // MessageDifferencer treats -0.0 and 0.0 as equal, so the sign is checked separately below.
    odd.mutable_navigation()->mutable_local()->set_min_velocity(-0.0f);
    odd.mutable_vision()->mutable_blob()->mutable_color(0)->add_upper(-7);
    Config back;
    ASSERT_TRUE(from_config_value(to_config_value(odd), back).has_value());
    EXPECT_TRUE(MessageDifferencer::Equals(back, odd));
    EXPECT_FALSE(back.navigation().has_command());
    EXPECT_TRUE(std::signbit(back.navigation().local().min_velocity()));
}

// Each scalar is written with its exact C++ type: uint32 for baudrate, int32 for port and float
// for size. An empty Config still yields all six top-level keys, with an absent sub-message
// written as Empty.
TEST(ValueTree, WritingUsesExactKindsAndEveryKey) {
    const Value tree = to_config_value(default_config());
    const auto& msp = tree.get<Value::Dict>()->at("msp");
    EXPECT_NE(msp.get<Value::Dict>()->at("baudrate").get<std::uint32_t>(), nullptr);
    EXPECT_NE(msp.get<Value::Dict>()->at("port").get<std::int32_t>(), nullptr);
    const auto& aruco = tree.get<Value::Dict>()->at("vision").get<Value::Dict>()->at("aruco");
    EXPECT_NE(aruco.get<Value::Dict>()->at("size").get<float>(), nullptr);
    Config empty;
    const Value bare = to_config_value(empty);
    ASSERT_EQ(bare.get<Value::Dict>()->size(), 6u);
    EXPECT_NE(bare.get<Value::Dict>()->at("gpio").get<Value::Empty>(), nullptr);
}

TEST(JsonForm, BaseDefaultMembersAndNumbers) {
    const JsonValue json = to_json_value(default_config());
    // Returns "missing" as soon as a key is absent, so a path mismatch shows as text rather than
    // as a null dereference.
    const auto at = [&](std::initializer_list<std::string_view> path) {
        const JsonValue* v = &json;
        for (auto key : path) {
            v = v->member(key);
            if (v == nullptr) return std::string("missing");
        }
        return v->text();
    };
    // Floats are widened to double and printed in full, as with "0.10000000149011612". Whole
    // floats keep ".0", and integers print without a decimal point.
    EXPECT_EQ(at({"navigation", "global", "carrot", "grid_resolution"}), "0.10000000149011612");
    EXPECT_EQ(at({"vision", "aruco", "size"}), "0.05000000074505806");
    EXPECT_EQ(at({"navigation", "local", "mppi", "time_horizon"}), "0.15000000596046448");
    EXPECT_EQ(at({"navigation", "global", "smoother", "max_angular_change"}), "0.7853981852531433");
    EXPECT_EQ(at({"navigation", "global", "smoother", "corner_threshold"}), "0.5235987901687622");
    EXPECT_EQ(at({"vision", "blob", "min_area"}), "500.0");
    EXPECT_EQ(at({"navigation", "local", "min_velocity"}), "-3.0");
    EXPECT_EQ(at({"navigation", "local", "mppi", "num_samples"}), "2000");
    EXPECT_EQ(at({"msp", "baudrate"}), "115200");
    EXPECT_EQ(at({"vision", "blob", "color"}), R"([{"lower":[0,0,0],"name":"tmp","upper":[255,255,255]}])");
    // Members are sorted by key, and grpc appears here even though the field tree leaves it out.
    EXPECT_EQ(at({"msp"}), R"({"baudrate":115200,"grpc":{"host":"localhost","port":50051},"ip":"10.213.47.100",)"
                           R"("port":5760,"serial_port":"","transport":"tcp"})");
    // The complete defaults contain no absent or non-finite values, so no null appears.
    EXPECT_EQ(json.text().find("null"), std::string::npos);
    EXPECT_TRUE(json.text().starts_with(R"({"gpio":{"address":"10.213.47.100","port":5759},"logger":{"log_dir":"logs",)"));
}

TEST(JsonForm, TextMatchesTheGatewaysReplyWriter) {
    // The reply writer of the REST gateway walks messages on its own: the same text from both.
    Config c = default_config();
    EXPECT_EQ(to_json_value(c).text(), proto::to_json(c));
    c.mutable_vision()->clear_camera();
    c.mutable_navigation()->mutable_local()->set_max_velocity(std::numeric_limits<float>::infinity());
    c.mutable_msp()->set_baudrate(4294967295u);
    // Written as -2147483647 - 1 because 2147483648 has no int literal. Together with infinity and
    // the largest uint32, this covers the edge values both writers must print identically.
    c.mutable_gpio()->set_port(-2147483647 - 1);
    EXPECT_EQ(to_json_value(c).text(), proto::to_json(c));
}

// An absent message and non-finite floats print as null, a cleared list as [], and a string's
// quote and newline are escaped.
TEST(JsonForm, AbsentNotFiniteAndLists) {
    Config c = default_config();
    c.mutable_vision()->clear_camera();
    c.mutable_vision()->mutable_aruco()->set_size(std::numeric_limits<float>::quiet_NaN());
    c.mutable_vision()->mutable_blob()->set_min_area(-std::numeric_limits<float>::infinity());
    c.mutable_vision()->mutable_blob()->mutable_color(0)->clear_upper();
    c.mutable_vision()->mutable_blob()->add_color()->set_name("q\"\n");
    c.mutable_msp()->set_port(-5);
    const JsonValue json = to_json_value(c);
    const JsonValue& vision = *json.member("vision");
    EXPECT_EQ(vision.member("camera")->text(), "null");
    EXPECT_EQ(vision.member("aruco")->text(), R"({"dict":"DICT_ARUCO_ORIGINAL","size":null})");
    EXPECT_EQ(vision.member("blob")->text(),
              R"({"color":[{"lower":[0,0,0],"name":"tmp","upper":[]},{"lower":[],"name":"q\"\n","upper":[]}],)"
              R"("max_blob_count":10,"min_area":null})");
    EXPECT_EQ(json.member("msp")->member("port")->text(), "-5");
}

}  // namespace
}  // namespace zuv::config
