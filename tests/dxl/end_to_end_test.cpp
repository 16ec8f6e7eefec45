// DxlService end to end: the real DXL and MSP services (in this process, each started through its
// main task and the observer handshake) against the simulated flight controller of a VLD7 board
// with the emulated add-on bus behind it. What the service answers is checked against the
// emulator's registers, and how it used the bus against the emulator's log. The DXL service
// reaches the MSP service through a relay in this process that times its calls, so the pause
// between a packet and its read is measured where load can only lengthen it.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <future>

#include "dxl/lib.hpp"
#include "dxl/methods.hpp"
#include "dxl/registers.hpp"
#include "dxlsim/bus.hpp"
#include "fake_msp.hpp"
#include "fcsim/sim.hpp"
#include "msp/lib.hpp"
#include "msp_service/peers.hpp"
#include "support/hex.hpp"
#include "support/test_runtime.hpp"
#include "support/wait_points.hpp"

namespace zuv::dxl::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::to_hex;
using Entry = dxlsim::LogEntry;

constexpr auto kBound = 20s;

class DxlEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        auto port = sim.listen_tcp("127.0.0.1:0");
        ASSERT_TRUE(port) << port.error().display();
        sim.set_addon_bus(bus);
        script->msp_config.set_transport("tcp");
        script->msp_config.set_ip("127.0.0.1");
        script->msp_config.set_port(*port);
        auto observer = rpc::Server::start(rt.executor(), addrs.observer, msp::testing::observer_methods(script, calls));
        ASSERT_TRUE(observer) << observer.error().display();
        observer_.emplace(std::move(*observer));
        auto config = rpc::Server::start(rt.executor(), addrs.config, msp::testing::config_methods(script, calls));
        ASSERT_TRUE(config) << config.error().display();
        config_.emplace(std::move(*config));

        msp_ = asio::co_spawn(rt.executor(), msp::main(addrs), asio::bind_cancellation_slot(stop_msp_.slot(), asio::use_future));
        ASSERT_TRUE(calls->wait_for("NotifyReady msp", kBound)) << ::testing::PrintToString(calls->entries());
        if (!start_dxl_in_set_up_) return;
        dxl_ = asio::co_spawn(rt.executor(), dxl::main(dxl_addrs()), asio::bind_cancellation_slot(stop_dxl_.slot(), asio::use_future));
        ASSERT_TRUE(calls->wait_for("NotifyReady dxl", kBound)) << ::testing::PrintToString(calls->entries());
        auto channel = rt.run(rpc::Channel::connect(rt.executor(), addrs.dxl));
        ASSERT_TRUE(channel) << channel.error().display();
        channel_.emplace(std::move(*channel));
        bus->clear_log();
    }

    core::ServiceAddrs dxl_addrs() const {
        auto a = addrs;
        a.msp = relay.endpoint();
        return a;
    }

    void TearDown() override {
        asio::post(rt.executor(), [this] {
            stop_dxl_.emit(asio::cancellation_type::terminal);
            stop_msp_.emit(asio::cancellation_type::terminal);
        });
        for (auto* f : {&dxl_, &msp_}) {
            if (f->valid()) {
                EXPECT_EQ(f->wait_for(kBound), std::future_status::ready);
            }
        }
        EXPECT_FALSE(calls->contains("NotifyFailed dxl"));
    }

    // A call; a signal on `leave` abandons it as a client that goes away would.
    template <class Reply, class Req>
    std::future<std::expected<Reply, rpc::Status>> start(std::string_view method, const Req& req,
                                                         asio::cancellation_slot leave = {}) {
        return asio::co_spawn(rt.executor(),
                              [](rpc::Channel ch, std::string path, Req r) -> asio::awaitable<std::expected<Reply, rpc::Status>> {
                                  co_return co_await rpc::call<Reply>(ch, path, r);
                              }(*channel_, std::string(kServicePrefix) + std::string(method), req),
                              asio::bind_cancellation_slot(leave, asio::use_future));
    }

    template <class Reply, class Req>
    std::expected<Reply, rpc::Status> call(std::string_view method, const Req& req) {
        auto f = start<Reply>(method, req);
        if (f.wait_for(kBound) != std::future_status::ready) return std::unexpected(rpc::Status(rpc::Code::Unknown, "did not end"));
        return f.get();
    }

    static DxlDeviceRequest device(std::uint32_t id) {
        DxlDeviceRequest r;
        r.set_id(id);
        return r;
    }

    // Modules with their power-on return delay on a 1 Mbaud bus, as on a drone.
    std::shared_ptr<dxlsim::DxlBus> bus = std::make_shared<dxlsim::DxlBus>([] {
        dxlsim::DxlBus::Options o;
        o.buffer = dxlsim::Buffer::keep_unread;  // a stale answer would show
        return o;
    }());
    test_support::Runtime rt;
    fcsim::FcSim sim{fcsim::FcSim::Options{.board_identifier = "VLD7"}};
    core::ServiceAddrs addrs = core::default_service_addresses();
    std::shared_ptr<msp::testing::PeerScript> script = std::make_shared<msp::testing::PeerScript>();
    std::shared_ptr<msp::testing::CallLog> calls = std::make_shared<msp::testing::CallLog>();
    std::optional<rpc::Server> observer_, config_;
    asio::cancellation_signal stop_msp_, stop_dxl_, leave_;
    std::future<core::Result<void>> msp_, dxl_;
    std::optional<rpc::Channel> channel_;
    bool start_dxl_in_set_up_ = true;  // and wait until it is ready and a client is connected
    // Between the DXL service and the MSP service: passes every call on and times it.
    FakeMsp relay{rt.executor(), rpc::Channel::lazy(rt.executor(), addrs.msp)};
};

// The DXL service's start on its own, the MSP service serving.
class DxlStartUp : public DxlEndToEnd {
protected:
    DxlStartUp() { start_dxl_in_set_up_ = false; }
};

// The service stopped at every wait point of its start, as a shutdown may come at any moment: what
// it opened ends there (under the sanitizers; its port is free) and it reports no failure.
TEST_F(DxlStartUp, AStopAtAnyMomentOfTheStartEndsEverythingItStarted) {
    const auto points = test_support::drop_at_each_wait_point<asio::awaitable<core::Result<void>>>(
        [this] { return dxl::main(dxl_addrs()); }, [this] { return calls->contains("NotifyReady dxl"); });
    EXPECT_TRUE(points.reached) << points.runs << " runs; " << ::testing::PrintToString(calls->entries());
    EXPECT_FALSE(test_support::listening(addrs.dxl));
}

// One transaction after another: on the bus, packet, answer, packet, answer; and at the MSP
// service, each read at least 3 ms after its send returned.
void expect_one_at_a_time(const std::vector<Entry>& log, const std::vector<BusEvent>& calls) {
    ASSERT_EQ(log.size() % 2, 0u);
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].kind, i % 2 == 0 ? Entry::Kind::send : Entry::Kind::answer) << "entry " << i;
    }
    expect_one_at_a_time(calls);
}

TEST_F(DxlEndToEnd, ScanFindsExactlyTheEmulatedModules) {
    for (const auto& [id, kind] : {std::pair{0, "button"}, {7, "dc2"}, {100, "led"}, {252, "tilt"}, {253, "light"}}) {
        bus->add(static_cast<std::uint8_t>(id), kind);
    }
    DxlScanRequest scan;
    scan.set_start_id(0);
    scan.set_end_id(253);
    auto found = call<DxlScanResponse>("Scan", scan);
    ASSERT_TRUE(found) << found.error().display();
    // 253 is the end of the range and is never pinged.
    EXPECT_EQ(std::vector<std::uint32_t>(found->found_ids().begin(), found->found_ids().end()),
              (std::vector<std::uint32_t>{0, 7, 100, 252}));
    const auto log = bus->log();
    EXPECT_EQ(log.size(), 2u * 253);
    expect_one_at_a_time(log, relay.events());

    DxlPingRequest ping;
    ping.set_id(253);
    auto pinged = call<DxlPingResponse>("Ping", ping);
    ASSERT_TRUE(pinged);
    EXPECT_TRUE(pinged->found());
    ping.set_id(254);
    EXPECT_EQ(call<DxlPingResponse>("Ping", ping).error().message, "DXL ID must be 0..253");
}

TEST_F(DxlEndToEnd, EveryReadReturnsTheEmulatedRegisters) {
    std::uint8_t id = 1;
    for (const auto& kind : dxlsim::module_kinds()) {
        bus->add(id, kind.name);
        for_each_method([&](const auto& row) {
            using Row = std::remove_cvref_t<decltype(row)>;
            if constexpr (requires { row.fields; }) {
                if (std::find(kind.methods.begin(), kind.methods.end(), row.name) == kind.methods.end()) return;
                // Readings that differ from power-on, so a reply of zeros cannot pass.
                Bytes changed(row.length);
                for (std::size_t i = 0; i < changed.size(); ++i) changed[i] = static_cast<std::uint8_t>(0x81 + 7 * i);
                bus->set_registers(id, row.address, changed);
                auto reply = call<typename Row::Response>(row.name, device(id));
                ASSERT_TRUE(reply) << row.name << ": " << reply.error().display();
                EXPECT_EQ(reply->ShortDebugString(), decode(row, changed).ShortDebugString()) << row.name;
                EXPECT_NE(reply->ShortDebugString(), "") << row.name;
            }
        });
        ++id;
    }
    expect_one_at_a_time(bus->log(), relay.events());
    // A module that is not there answers nothing.
    auto absent = call<ButtonData>("ReadButton", device(200));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().code, rpc::Code::NotFound);
    EXPECT_EQ(absent.error().message, "DXL: empty response");
}

TEST_F(DxlEndToEnd, EveryWriteChangesTheEmulatedRegisters) {
    struct Case {
        const char* kind;
        const char* method;
        const char* request;  // the id is 5
        std::uint8_t address;
        const char* registers;  // from `address` after the write
    };
    const Case cases[] = {
        {"led_rgb", "WriteLedRgb", "red: 10 green: 20 blue: 30", 26, "14 0A 1E"},
        {"led", "WriteLed", "value: 255", 26, "FF"},
        {"buzzer", "WriteBuzzer", "frequency: 1000 power: 50", 26, "E8 03 32"},
        {"power_key", "WritePowerKey", "frequency: 65535 power: 1", 26, "FF FF 01"},
        {"dc1", "WriteDriverDc1Ch", "power: -300 goal_speed: 1000", 28, "D4 FE 00 00 64 00 E8 03"},
        {"dc2", "WriteDriverDc2Ch", "m1_power: 100 m2_power: -100 m1_goal_speed: -1 m2_goal_speed: 2", 28,
         "64 00 9C FF 64 00 FF FF 9C FF 02 00 FF FF 02 00"},
        {"color", "WriteColorSensorConfig", "light: 5 black_lvl: 1000 white_lvl: 200", 42, "05 00 E8 03 C8"},
        {"noise", "WriteNoiseSensorConfig", "threshold: 80", 30, "50"},
        {"ir_encoder", "WriteIrEncoderReset", "", 26, "00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        bus->add(5, c.kind);
        for_each_method([&](const auto& row) {
            using Row = std::remove_cvref_t<decltype(row)>;
            if constexpr (requires { row.groups; }) {
                if (row.name != c.method) return;
                typename Row::Request req;
                ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string("id: 5 ") + c.request, &req));
                auto reply = call<DxlWriteResponse>(row.name, req);
                ASSERT_TRUE(reply) << c.method << ": " << reply.error().display();
                EXPECT_TRUE(reply->success());
                const auto regs = bus->registers(5);
                const auto expected = test_support::hex(c.registers);
                EXPECT_EQ(to_hex(ByteView(regs).subspan(c.address, expected.size())), c.registers) << c.method;
            }
        });
    }
    // A refused write leaves the registers as they were and the bus untouched.
    bus->clear_log();
    WriteDriverDc1ChRequest refused;
    refused.set_id(5);
    refused.set_power(7);
    refused.set_goal_speed(40000);
    EXPECT_EQ(call<DxlWriteResponse>("WriteDriverDc1Ch", refused).error().message, "goal_speed must fit in i16");
    EXPECT_TRUE(bus->log().empty());
}

TEST_F(DxlEndToEnd, ConcurrentClientsShareTheBusOneTransactionAtATime) {
    bus->add(1, "button");
    bus->add(2, "potentiometer");
    bus->set_registers(1, 27, {1});
    bus->set_registers(2, 26, {0x34, 0x12});
    std::vector<std::future<std::expected<ButtonData, rpc::Status>>> buttons;
    std::vector<std::future<std::expected<PotentiometerData, rpc::Status>>> pots;
    for (int i = 0; i < 16; ++i) {
        buttons.push_back(start<ButtonData>("ReadButton", device(1)));
        pots.push_back(start<PotentiometerData>("ReadPotentiometer", device(2)));
    }
    for (auto& f : buttons) {
        ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->data(), 1u);
    }
    for (auto& f : pots) {
        ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
        auto r = f.get();
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->value(), 0x1234u);
    }
    const auto log = bus->log();
    EXPECT_EQ(log.size(), 64u);
    expect_one_at_a_time(log, relay.events());
    // Each answer belongs to the packet just before it.
    for (std::size_t i = 0; i + 1 < log.size(); i += 2) {
        ASSERT_GE(log[i + 1].bytes.size(), 3u);
        EXPECT_EQ(log[i + 1].bytes[2], log[i].bytes[2]) << "entry " << i;
    }
}

TEST_F(DxlEndToEnd, ACallCancelledMidTransactionLeavesTheNextReadItsOwnAnswer) {
    // Answers of one transaction never reach the next here, so what the next read gets depends
    // on the service alone.
    bus->set_buffer(dxlsim::Buffer::flush_on_write);
    bus->add(1, "button");
    bus->add(2, "line");
    bus->set_registers(1, 27, {7});
    bus->set_registers(2, 27, {9});
    // The caller goes away while its read is held on the way to the MSP service.
    relay.hold_reads_until_released();
    auto leaving = start<ButtonData>("ReadButton", device(1), leave_.slot());
    ASSERT_TRUE(relay.wait_arrived(2, kBound));
    asio::post(rt.executor(), [this] { leave_.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(leaving.wait_for(kBound), std::future_status::ready);
    auto gave_up = leaving.get();
    ASSERT_FALSE(gave_up);
    EXPECT_EQ(gave_up.error().code, rpc::Code::Cancelled);
    relay.release_reads();

    auto line = call<LineSensorData>("ReadLineSensor", device(2));
    ASSERT_TRUE(line) << line.error().display();
    EXPECT_EQ(line->line(), 9u);
    const auto log = bus->log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(to_hex(log[0].bytes), "FF FF 01 04 02 1B 01 DC");
    EXPECT_EQ(log[1].kind, Entry::Kind::answer) << "the abandoned transaction was read to its end";
    EXPECT_EQ(log[2].bytes[2], 2);
    expect_one_at_a_time(log, relay.events());
}

}  // namespace
}  // namespace zuv::dxl::testing
