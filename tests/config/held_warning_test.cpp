// A bad config.toml met before logging exists is reported once logging is set up; later loads
// report at once. Its own process: the first logger set-up in a process wins.

#include "config/loader.hpp"
#include "core/log.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace zuv::config {
namespace {

namespace fs = std::filesystem;

TEST(HeldWarning, WrittenAfterLoggingIsSetUpThenAtOnce) {
    const fs::path saved = fs::current_path();
    testing::ScratchDir dir;
    dir.write("config.toml", "[msp]\nbaudrate = -1\n");
    fs::current_path(dir.path());

    ::testing::internal::CaptureStderr();
    const Config before = load_config();
    EXPECT_EQ(before.msp().baudrate(), 115200u);
    core::log::init_logger("info");
    const std::string at_set_up_before = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(at_set_up_before.find("Ошибка"), std::string::npos) << at_set_up_before;

    ::testing::internal::CaptureStderr();
    log_held_warnings();
    log_held_warnings();  // each held warning is written once
    const std::string held = ::testing::internal::GetCapturedStderr();
    const std::string text =
        "Ошибка загрузки конфигурации: invalid value signed int `-1`, expected u32 for key \"default.msp.baudrate\" "
        "in config.toml TOML file";
    EXPECT_NE(held.find(text), std::string::npos) << held;
    EXPECT_EQ(held.find(text), held.rfind(text)) << held;

    dir.write("config.toml", "[gpio]\nport = \"x\"\n");
    ::testing::internal::CaptureStderr();
    (void)load_config(DroneModel::Wren);
    const std::string later = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(later.find("Ошибка загрузки конфигурации: invalid type: found string \"x\", expected i32 for key "
                         "\"default.gpio.port\" in config.toml TOML file"),
              std::string::npos)
        << later;
    fs::current_path(saved);
}

}  // namespace
}  // namespace zuv::config
