// The simulated flight controller keeps the contract the MSP service relies on: every read code
// answers with at least its shortest accepted layout, commands are reflected in later reads, and
// the add-on bus codes reach a pluggable bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "daemon_fixture.hpp"
#include "fcsim/model.hpp"
#include "fcsim/payload.hpp"
#include "msp/payload/reads.hpp"
#include "msp/transmitters/tcp.hpp"

namespace zuv::msp {
namespace {

using test::DaemonTest;
using test::GetResult;

struct Contract {
    std::uint16_t code;
    std::size_t shortest;
    std::size_t entry = 1;  // list replies: the length is a whole number of entries
};

constexpr Contract read_contract[] = {
    {1, 3},      {3, 3},       {4, 18},      {5, 26},      {10, 0},       {12, 13},      {46, 0, 4},    {48, 0, 4},
    {58, 4},     {101, 11},    {102, 18},    {104, 0, 2},  {105, 8, 2},   {108, 6},      {109, 10},     {110, 7},
    {121, 7},    {127, 0, 3},  {130, 11},    {150, 16},    {151, 9},      {160, 12},     {222, 12},     {223, 12},
    {0x1F01, 5}, {0x1F02, 9},  {0x1F05, 13}, {0x2001, 9},  {0x2002, 19},  {0x2220, 24},  {0x3001, 0},
};

TEST_F(DaemonTest, SimulatorAnswersEveryReadCode) {
    start_tcp();
    // All at once: one batch with a group per code.
    std::vector<std::future<GetResult>> replies;
    for (const auto& c : read_contract) replies.push_back(get(c.code));
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const auto& c = read_contract[i];
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        auto r = await(replies[i]);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        ASSERT_TRUE(r->success) << r->error.value_or("");
        EXPECT_GE(r->data.size(), c.shortest);
        EXPECT_EQ(r->data.size() % c.entry, 0u);
    }
    // Board identity selects the drone model; the target name fits its declared length.
    auto board = get(4);
    auto b = await(board);
    ASSERT_TRUE(b && b->success);
    EXPECT_EQ(std::string(b->data.begin(), b->data.begin() + 4), "TQ58");
    EXPECT_GE(b->data.size(), 9u + b->data[8]);
}

// The board identifier fills its four bytes whatever the board's name, so the MSP service reads
// the fields after it as they are: a five-character board loses its last character, a short one
// is padded.
TEST(SimulatedBoard, IdentifierTakesFourBytesAndTheRestReadsRight) {
    const struct {
        const char* board;
        std::string read;
    } boards[] = {{"TQ58", "TQ58"}, {"VLD7S", "VLD7"}, {"AB", std::string("AB\0\0", 4)}};
    for (const auto& b : boards) {
        SCOPED_TRACE(b.board);
        fcsim::FcModel model(b.board);
        const auto payload = model.read(4, {});
        ASSERT_TRUE(payload.has_value());
        const auto info = payload::board_info(*payload);
        ASSERT_TRUE(info.has_value()) << info.error();
        EXPECT_EQ(info->board_identifier(), b.read);
        EXPECT_EQ(info->hardware_revision(), 0u);
        EXPECT_EQ(info->osd_support(), 2u);
        EXPECT_EQ(info->target_name(), "ZUV_SIM_F7");
    }
}

TEST_F(DaemonTest, SimulatorValuesChangeOverTime) {
    // The barometer's time stamp (milliseconds since boot) moves on between exchanges.
    start_tcp();
    auto first = get(0x1F05);
    auto a = await(first);
    ASSERT_TRUE(a && a->success);
    bool moved = false;
    for (int i = 0; i < 2000 && !moved; ++i) {
        auto next = get(0x1F05);
        auto b = await(next);
        ASSERT_TRUE(b && b->success);
        moved = fcsim::read_u32(b->data, 1) > fcsim::read_u32(a->data, 1);
    }
    EXPECT_TRUE(moved);
}

TEST_F(DaemonTest, SimulatorReflectsCommands) {
    start_tcp();
    const codec::Bytes name{'h', 'o', 'r', 'n', 'e', 't'};
    const codec::Bytes rc{0xB6, 0x03, 0x01, 0x08, 0xDC, 0x05, 0xDC, 0x05};  // 950, 2049, 1500, 1500
    const codec::Bytes motors{0xD0, 0x07, 0xE8, 0x03};                      // 2000, 1000
    const codec::Bytes color{2, 0xFF, 0xFF, 0x00, 0xFF};                    // palette entry 2
    const codec::Bytes led{4, 0x53, 0x12, 0xA6, 0x7A};                      // LED 4
    const codec::Bytes mode{1, 2, 9};                                        // mode 1, direction 2, colour 9
    std::vector<std::future<test::SetResult>> sets;
    sets.push_back(set(11, name, SetCompletion::written));
    sets.push_back(set(200, rc, SetCompletion::written));
    sets.push_back(set(214, motors, SetCompletion::written));
    sets.push_back(set(47, color, SetCompletion::written));
    sets.push_back(set(49, led, SetCompletion::written));
    sets.push_back(set(221, mode, SetCompletion::written));
    sets.push_back(set(211, {0x67, 0x01}, SetCompletion::written));
    for (auto& s : sets) ASSERT_TRUE(await(s).has_value());

    auto read = [&](std::uint16_t code) {
        auto f = get(code);
        auto r = await(f);
        EXPECT_TRUE(r && r->success);
        return r ? r->data : codec::Bytes{};
    };
    EXPECT_EQ(read(10), name);
    auto channels = read(105);
    EXPECT_EQ(codec::Bytes(channels.begin(), channels.begin() + 8), rc);
    auto m = read(104);
    EXPECT_EQ(codec::Bytes(m.begin(), m.begin() + 4), motors);
    auto palette = read(46);
    EXPECT_EQ(codec::Bytes(palette.begin() + 8, palette.begin() + 12), codec::Bytes(color.begin() + 1, color.end()));
    auto strip = read(48);
    EXPECT_EQ(codec::Bytes(strip.begin() + 16, strip.begin() + 20), codec::Bytes(led.begin() + 1, led.end()));
    auto modes = read(127);
    bool found = false;
    for (std::size_t i = 0; i + 3 <= modes.size(); i += 3) found = found || (modes[i] == 1 && modes[i + 1] == 2 && modes[i + 2] == 9);
    EXPECT_TRUE(found);
    auto nav = read(121);
    EXPECT_EQ(fcsim::read_u16(nav, 5), 359u);
}

TEST_F(DaemonTest, ASimulatorThatKeepsNoFramesStillCountsThem) {
    sim.keep_received(false);
    start_tcp();
    auto attitude = get(108);
    auto r = await(attitude);
    ASSERT_TRUE(r && r->success);
    EXPECT_TRUE(sim.wait_received(1, std::chrono::seconds(5)));
    EXPECT_GE(sim.received_count(), 1u);
    EXPECT_TRUE(sim.received().empty());
    sim.clear_received();
    EXPECT_EQ(sim.received_count(), 0u);
}

// The ARM mode on an AUX switch, as INAV has it: the switch (channel 5) arms only with the
// throttle (channel 3) low; one turned on with the throttle up blocks arming until it is turned
// off again. Reads show it in the active modes' ARM bit and the ARMED arming flag.
TEST(SimulatedArming, FollowsTheArmSwitchAndTheThrottle) {
    using M = fcsim::FcModel;
    constexpr auto armed = M::flag_armed, ever = M::flag_was_ever_armed, blocked = M::flag_blocked_by_arm_switch;
    struct Step {
        const char* what;
        unsigned throttle, aux1;
        std::uint32_t flags;
    };
    const Step steps[] = {
        {"switch on, throttle low", 1000, 2000, armed | ever},
        {"throttle up while armed", 1600, 2000, armed | ever},
        {"switch off", 1600, 1000, ever},
        {"switch on with the throttle up", 1600, 2000, ever | blocked},
        {"throttle down, the switch still on", 1000, 2000, ever | blocked},
        {"switch off again", 1000, 1000, ever},
        {"switch at 1700", 1000, 1700, ever},
        {"switch at 1701", 1000, 1701, armed | ever},
    };
    M model;
    auto check = [&](const char* what, std::uint32_t flags) {
        SCOPED_TRACE(what);
        const auto status = *model.read(101, {});
        const auto status_ex = *model.read(150, {});
        EXPECT_EQ(fcsim::read_u32(status, 6) & 1u, (flags & armed) ? 1u : 0u);  // the ARM box
        EXPECT_EQ(fcsim::read_u16(status_ex, 13), flags);
        EXPECT_EQ(model.armed(), (flags & armed) != 0);
    };
    check("at start", 0);
    for (const auto& step : steps) {
        const auto rc = fcsim::PayloadWriter().u16(1500).u16(1500).u16(step.throttle).u16(1500).u16(step.aux1).take();
        ASSERT_TRUE(model.command(200, rc));
        check(step.what, step.flags);
    }
    // A reboot disarms; a switch left on blocks arming as at power-up.
    ASSERT_TRUE(model.command(68, {}));
    check("after a reboot with the switch on", blocked);
}

// A bus that echoes every packet it is sent, as a stand-in for the bus emulator.
class EchoBus : public fcsim::AddonBus {
public:
    void write(std::span<const std::uint8_t> packet) override {
        std::lock_guard lock(mutex_);
        pending_.assign(packet.begin(), packet.end());
    }
    fcsim::Bytes read() override {
        std::lock_guard lock(mutex_);
        return std::exchange(pending_, {});
    }

private:
    std::mutex mutex_;
    fcsim::Bytes pending_;
};

TEST_F(DaemonTest, AddonBusCodesReachThePluggedBus) {
    sim.set_addon_bus(std::make_shared<EchoBus>());
    start_tcp();
    const codec::Bytes packet{0xFF, 0xFF, 0x01, 0x02, 0x01, 0xFB};
    auto sent = set(0x3000, packet);
    ASSERT_TRUE(await(sent).has_value());
    auto f = get(0x3001);
    auto r = await(f);
    ASSERT_TRUE(r && r->success);
    EXPECT_EQ(r->data, packet);
    auto again = get(0x3001);
    auto e = await(again);
    ASSERT_TRUE(e && e->success);
    EXPECT_TRUE(e->data.empty());
}

// Stock firmware answers a code it lacks with the error mark and nothing else; a scripted error on
// a code the simulator knows looks the same, so tests can stand in for such firmware.
TEST(Simulator, CodesItLacksGetAnEmptyErrorFrame) {
    fcsim::FcSim sim;
    auto port = sim.listen_tcp("127.0.0.1:0");
    ASSERT_TRUE(port.has_value());
    auto link = transmitters::TcpTransmitter::connect(test::loopback(*port));
    ASSERT_TRUE(link.has_value()) << link.error().display();
    sim.script(222, fcsim::Behaviour{.error = true});
    for (std::uint16_t code : {std::uint16_t{250}, std::uint16_t{0x1F99}, std::uint16_t{222}}) {
        SCOPED_TRACE(testing::Message() << "code " << code);
        test::FrameWatch watch(code);
        auto reply = (*link)->transact(test::get_frame(code), std::ref(watch));
        ASSERT_TRUE(reply.has_value()) << reply.error().display();
        const auto frames = test::decode_all(*reply);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].code, code);
        EXPECT_EQ(frames[0].direction, codec::dir_error);
        EXPECT_FALSE(frames[0].crc_error);
        EXPECT_TRUE(frames[0].payload.empty());
    }
    // The model still answers the code once the script is gone.
    sim.clear_scripts();
    test::FrameWatch watch(222);
    auto reply = (*link)->transact(test::get_frame(222), std::ref(watch));
    ASSERT_TRUE(reply.has_value());
    const auto frames = test::decode_all(*reply);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].direction, codec::dir_reply);
    EXPECT_EQ(frames[0].payload.size(), 12u);
}

// Connections that keep arriving while the simulator goes find its loop ended, not its state gone.
TEST(Simulator, GoesWhileConnectionsArrive) {
    for (int round = 0; round < 20; ++round) {
        auto sim = std::make_unique<fcsim::FcSim>();
        auto port = sim->listen_tcp("127.0.0.1:0");
        ASSERT_TRUE(port.has_value());
        std::atomic<bool> stop{false};
        std::thread client([&] {
            for (int i = 0; i < 100000 && !stop; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(*port);
                (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
                ::close(fd);
            }
        });
        EXPECT_TRUE(sim->wait_accepted(3, std::chrono::seconds(20)));
        sim.reset();
        stop = true;
        client.join();
    }
}

}  // namespace
}  // namespace zuv::msp
