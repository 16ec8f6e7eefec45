/*
 * Holds the table of built-in default values and turns it into a Config through protobuf
 * reflection, along with the per-model defaults served from process-wide statics.
 * build_default_config applies each table entry in order through apply, which walks the dotted
 * path. On the way it creates sub-messages and repeated elements, and it aborts the process on any
 * entry that does not fit the schema. default_config caches one base built this way. model_default
 * hands out a separate static per model, and the Wren copy has its camera URL rewritten. Every
 * static is function-local, built on first call and only read afterwards.
 */
#include "config/defaults.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zuv::config {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

namespace {

using namespace std::string_view_literals;
using i32 = std::int32_t;
using u32 = std::uint32_t;

// The table stores spans into these arrays, so the arrays must have static storage.
constexpr std::array<i32, 3> hsv_upper{255, 255, 255};
constexpr std::array<i32, 3> hsv_lower{0, 0, 0};

// The camera stream and the two links to the drone's boards share the drone's LAN address.
const std::string& camera_url() {
    // A function-local static, so the concatenation runs once and the table's string_view of it
    // stays valid for the life of the process.
    static const std::string url = "http://" + std::string(drone_lan_address) + ":81/stream";
    return url;
}
const std::string& wren_camera_url() {
    // Uses the same host and port as the default stream URL but a WebSocket scheme; only the Wren
    // default uses it.
    static const std::string url = "ws://" + std::string(drone_lan_address) + ":81/";
    return url;
}

// Built on first use, so that no other file's start-up code can see it half made.
const auto& table() {
    // Entries are applied in this order, so a later entry for the same path overwrites an earlier
    // one. A repeated element index may be at most the number of elements already added, so
    // entries for color.0 must come before any for color.1.
    static const std::array entries{
    DefaultEntry{"project.name", "configuration-server"sv},
    DefaultEntry{"project.description", "Config server for zuv-api"sv},
    DefaultEntry{"project.readme", "README.md"sv},
    DefaultEntry{"project.edition", "2026-01-16"sv},

    DefaultEntry{"logger.log_level", "info"sv},
    DefaultEntry{"logger.log_to_file", false},
    DefaultEntry{"logger.log_dir", "logs"sv},
    DefaultEntry{"logger.log_to_stdout", true},

    DefaultEntry{"msp.grpc.host", "localhost"sv},
    DefaultEntry{"msp.grpc.port", i32{50051}},
    DefaultEntry{"msp.ip", drone_lan_address},
    DefaultEntry{"msp.port", i32{5760}},
    DefaultEntry{"msp.transport", "tcp"sv},
    DefaultEntry{"msp.serial_port", ""sv},
    DefaultEntry{"msp.baudrate", u32{115200}},

    DefaultEntry{"navigation.grpc.host", "localhost"sv},
    DefaultEntry{"navigation.grpc.port", i32{50052}},
    DefaultEntry{"navigation.global.planner", "carrot"sv},
    DefaultEntry{"navigation.global.carrot.grid_resolution", 0.1f},
    DefaultEntry{"navigation.global.carrot.safety_margin", 0.4f},
    DefaultEntry{"navigation.global.carrot.vertical_clearance", 0.3f},
    DefaultEntry{"navigation.global.carrot.horizontal_clearance", 0.3f},
    DefaultEntry{"navigation.global.carrot.max_segment_length", 0.2f},
    DefaultEntry{"navigation.global.carrot.direct_threshold", 0.5f},
    DefaultEntry{"navigation.global.smooth_path", true},
    DefaultEntry{"navigation.global.smoother.max_iterations", i32{10}},
    DefaultEntry{"navigation.global.smoother.tolerance", 0.4f},
    DefaultEntry{"navigation.global.smoother.enable_moving_average", true},
    DefaultEntry{"navigation.global.smoother.window_size", i32{3}},
    DefaultEntry{"navigation.global.smoother.enable_angular_smoothing", true},
    DefaultEntry{"navigation.global.smoother.angular_smoothing_factor", 0.3f},
    DefaultEntry{"navigation.global.smoother.max_angular_change", 0.785398185253143310546875f},  // pi/4
    DefaultEntry{"navigation.global.smoother.enable_adaptive_smoothing", true},
    DefaultEntry{"navigation.global.smoother.corner_threshold", 0.52359879016876220703125f},  // pi/6
    DefaultEntry{"navigation.global.smoother.min_segment_length", 0.3f},
    DefaultEntry{"navigation.global.smoother.max_segment_length", 1.0f},
    DefaultEntry{"navigation.global.goal_checker.xy_tolerance", 0.1f},
    DefaultEntry{"navigation.global.goal_checker.z_tolerance", 0.05f},
    DefaultEntry{"navigation.global.goal_checker.yaw_tolerance", 0.1f},
    DefaultEntry{"navigation.global.goal_checker.check_z", false},
    DefaultEntry{"navigation.global.goal_checker.check_yaw", false},

    DefaultEntry{"navigation.local.controller", "MPPI"sv},
    DefaultEntry{"navigation.local.min_velocity", -3.0f},
    DefaultEntry{"navigation.local.max_velocity", 3.0f},
    DefaultEntry{"navigation.local.mppi.time_horizon", 0.15f},
    DefaultEntry{"navigation.local.mppi.control_freq", 100.0f},
    DefaultEntry{"navigation.local.mppi.num_samples", i32{2000}},
    DefaultEntry{"navigation.local.mppi.temperature", 0.2f},
    DefaultEntry{"navigation.local.mppi.constraints.max_linear_vel", 2.0f},
    DefaultEntry{"navigation.local.mppi.constraints.max_angular_vel", 1.0f},
    DefaultEntry{"navigation.local.mppi.noise.velocity_std", 0.2f},
    DefaultEntry{"navigation.local.mppi.noise.angular_std", 0.15f},
    DefaultEntry{"navigation.local.mppi.noise.guidance_weight", 0.5f},
    DefaultEntry{"navigation.local.mppi.tau.velocity", 0.2f},
    DefaultEntry{"navigation.local.mppi.tau.angular", 0.1f},
    DefaultEntry{"navigation.local.mppi.weights.path_tracking", 50.0f},
    DefaultEntry{"navigation.local.mppi.weights.obstacle_avoidance", 25.0f},
    DefaultEntry{"navigation.local.mppi.weights.control_penalty", 20.0f},
    DefaultEntry{"navigation.local.mppi.weights.goal", 40.0f},
    DefaultEntry{"navigation.local.mppi.safety.collision_radius", 0.3f},
    DefaultEntry{"navigation.local.mppi.safety.safety_margin", 0.2f},
    DefaultEntry{"navigation.local.pid.p_kp", 5.0f},
    DefaultEntry{"navigation.local.pid.p_ki", 3.0f},
    DefaultEntry{"navigation.local.pid.p_kd", 3.0f},
    DefaultEntry{"navigation.local.pid.use_vel_pid", true},
    DefaultEntry{"navigation.local.pid.v_kp", 5.0f},
    DefaultEntry{"navigation.local.pid.v_ki", 3.0f},
    DefaultEntry{"navigation.local.pid.v_kd", 3.0f},
    DefaultEntry{"navigation.local.pid.p_integral_max", 100.0f},
    DefaultEntry{"navigation.local.pid.v_integral_max", 100.0f},

    DefaultEntry{"navigation.command.cmd_takeoff.min_altitude", 0.5f},
    DefaultEntry{"navigation.command.cmd_takeoff.max_altitude", 3.0f},
    DefaultEntry{"navigation.command.cmd_takeoff.exponent", 1.5f},
    DefaultEntry{"navigation.command.cmd_takeoff.num_steps", i32{30}},
    DefaultEntry{"navigation.command.cmd_takeoff.timing.stability", 2.0f},
    DefaultEntry{"navigation.command.cmd_move.min_altitude", 0.5f},
    DefaultEntry{"navigation.command.cmd_move.max_altitude", 3.0f},
    DefaultEntry{"navigation.command.cmd_move.reset_position_after", false},
    DefaultEntry{"navigation.command.cmd_speed.max_linear_speed", 3.0f},
    DefaultEntry{"navigation.command.cmd_yaw.max_yaw_rate", 1.0f},
    DefaultEntry{"navigation.command.cmd_yaw.kp", 0.5f},

    DefaultEntry{"vision.grpc.host", "localhost"sv},
    DefaultEntry{"vision.grpc.port", i32{50053}},
    DefaultEntry{"vision.aruco.dict", "DICT_ARUCO_ORIGINAL"sv},
    DefaultEntry{"vision.aruco.size", 0.05f},
    DefaultEntry{"vision.blob.min_area", 500.0f},
    DefaultEntry{"vision.blob.max_blob_count", i32{10}},
    DefaultEntry{"vision.blob.color.0.name", "tmp"sv},
    DefaultEntry{"vision.blob.color.0.upper", std::span<const i32>(hsv_upper)},
    DefaultEntry{"vision.blob.color.0.lower", std::span<const i32>(hsv_lower)},
    DefaultEntry{"vision.camera.url", std::string_view(camera_url())},

    DefaultEntry{"gpio.address", drone_lan_address},
    DefaultEntry{"gpio.port", i32{5759}},
    };
    return entries;
}

// A mismatch between the table and the schema is a mistake in the build, so it is reported to
// stderr and the process stops instead of returning an error. The path is printed with an explicit
// length because a string_view need not be null-terminated.
[[noreturn]] void bad_entry(std::string_view path, const char* why) {
    std::fprintf(stderr, "built-in configuration default %.*s: %s\n", static_cast<int>(path.size()), path.data(), why);
    std::abort();
}

// Sets one table entry, creating every sub-message on its way: a sub-message named by any
// entry is present in the default.
void apply(pb::Message& root, const DefaultEntry& entry) {
    pb::Message* msg = &root;
    std::string_view rest = entry.path;
    // Each pass consumes one field name and, for a repeated message field, also one index segment.
    // For example, with "vision.blob.color.0.name", vision and blob are singular messages reached
    // through MutableMessage. color is repeated, so "0" is read as an index; it equals the current
    // size 0, so a new element is appended, and the last pass sets name on it.
    while (true) {
        const auto dot = rest.find('.');
        const std::string name(rest.substr(0, dot));
        const auto* field = msg->GetDescriptor()->FindFieldByName(name);
        if (field == nullptr) bad_entry(entry.path, "no such field");
        const auto* refl = msg->GetReflection();
        // No dot is left, so this segment is the leaf, and the variant alternative must match the
        // field's type; a string_view for an int32 field, for example, falls through to the abort.
        if (dot == std::string_view::npos) {
            const auto& v = entry.value;
            if (auto s = std::get_if<std::string_view>(&v); s && field->type() == FD::TYPE_STRING && !field->is_repeated())
                refl->SetString(msg, field, std::string(*s));
            else if (auto b = std::get_if<bool>(&v); b && field->type() == FD::TYPE_BOOL)
                refl->SetBool(msg, field, *b);
            else if (auto i = std::get_if<std::int32_t>(&v); i && field->type() == FD::TYPE_INT32 && !field->is_repeated())
                refl->SetInt32(msg, field, *i);
            else if (auto u = std::get_if<std::uint32_t>(&v); u && field->type() == FD::TYPE_UINT32)
                refl->SetUInt32(msg, field, *u);
            else if (auto f = std::get_if<float>(&v); f && field->type() == FD::TYPE_FLOAT)
                refl->SetFloat(msg, field, *f);
            else if (auto l = std::get_if<std::span<const std::int32_t>>(&v); l && field->type() == FD::TYPE_INT32 && field->is_repeated()) {
                // The field is cleared first so it holds exactly the listed values even if the
                // message already had elements.
                refl->ClearField(msg, field);
                for (auto x : *l) refl->AddInt32(msg, field, x);
            } else {
                bad_entry(entry.path, "value does not fit the field's type");
            }
            return;
        }
        rest.remove_prefix(dot + 1);
        if (field->type() != FD::TYPE_MESSAGE) bad_entry(entry.path, "not a message");
        if (!field->is_repeated()) {
            msg = refl->MutableMessage(msg, field);
            continue;
        }
        // The segment after a repeated field must be a decimal index followed by more path. A path
        // that ends at the index, a non-number, a negative index or one past the current size
        // aborts. An index equal to the size appends, so elements are created in order with no
        // gaps.
        const auto index_end = rest.find('.');
        const auto index_text = rest.substr(0, index_end);
        int index = 0;
        if (std::from_chars(index_text.data(), index_text.data() + index_text.size(), index).ec != std::errc{} ||
            index_end == std::string_view::npos || index < 0 || index > refl->FieldSize(*msg, field))
            bad_entry(entry.path, "bad element index");
        msg = index == refl->FieldSize(*msg, field) ? refl->AddMessage(msg, field)
                                                    : refl->MutableRepeatedMessage(msg, field, index);
        rest.remove_prefix(index_end + 1);
    }
}

// Starts from a copy of the base default and changes only the camera URL. The guard holds because
// the table's vision.camera.url entry creates the camera section.
Config wren_default_config() {
    Config config = default_config();
    if (config.has_vision() && config.vision().has_camera()) config.mutable_vision()->mutable_camera()->set_url(wren_camera_url());
    return config;
}

}  // namespace

// The span views the static table, so it stays valid for the life of the process.
std::span<const DefaultEntry> default_entries() { return table(); }

Config build_default_config() {
    Config config;
    // Every sub-message named on an entry's path is created while applying it, so it is present
    // even when all its fields hold zero values.
    for (const auto& entry : table()) apply(config, entry);
    return config;
}

// Unknown, and any value outside the listed enumerators, gives "Unknown".
std::string_view model_name(DroneModel model) {
    switch (model) {
        case DroneModel::Wren: return "Wren";
        case DroneModel::Lark: return "Lark";
        case DroneModel::Kestrel: return "Kestrel";
        case DroneModel::Unknown: break;
    }
    return "Unknown";
}

// There is no trimming or case folding; any other identifier becomes Unknown, which is given the
// base default.
DroneModel model_for_board(std::string_view board) {
    if (board == "TQ58") return DroneModel::Wren;
    if (board == "VLD7") return DroneModel::Lark;
    if (board == "VLD7S") return DroneModel::Kestrel;
    return DroneModel::Unknown;
}

const Config& default_config() {
    // Under the C++ rules for block-scope statics, this is built once on the first call, and
    // concurrent first callers wait for it.
    static const Config base = build_default_config();
    return base;
}

const Config& model_default(std::optional<DroneModel> model) {
    switch (model.value_or(DroneModel::Unknown)) {
        case DroneModel::Wren: {
            static const Config wren = wren_default_config();
            return wren;
        }
        case DroneModel::Lark: {
            // Lark and Kestrel each keep their own copy of the base default, so their addresses
            // differ from default_config() and from each other even though their contents are
            // equal.
            static const Config lark = default_config();
            return lark;
        }
        case DroneModel::Kestrel: {
            static const Config kestrel = default_config();
            return kestrel;
        }
        case DroneModel::Unknown: break;
    }
    // Unknown and an empty optional both get the base default object itself.
    return default_config();
}

}  // namespace zuv::config
