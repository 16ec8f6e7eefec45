// The emulated add-on bus on a clock the test drives: every kind of module answers the service's
// register map, answers arrive after the return delay and the transfer time and a read waits for
// the answer owed to it, the two buffer choices, each scripted fault, and the command-line options.

#include <gtest/gtest.h>

#include <type_traits>

#include "dxl/methods.hpp"
#include "dxl/packet.hpp"
#include "dxlsim/bus.hpp"
#include "support/hex.hpp"

namespace zuv::dxlsim {
namespace {

using namespace std::chrono_literals;
using test_support::hex;
using test_support::to_hex;

class DxlBusTest : public ::testing::Test {
protected:
    DxlBus::Options options(Buffer buffer = Buffer::flush_on_write) {
        DxlBus::Options o;
        o.buffer = buffer;
        o.now = [this] { return now; };
        o.sleep_until = [this](Clock::time_point t) { now = std::max(now, t); };
        return o;
    }
    // Sends `packet` and reads what has arrived `after` it.
    Bytes transact(DxlBus& bus, const Bytes& packet, std::chrono::microseconds after = 3ms) {
        bus.write(packet);
        now += after;
        return bus.read();
    }

    Clock::time_point now = Clock::time_point{} + 1h;
};

// The rows of the service's table that `kind` answers.
template <class F>
void for_each_served(const ModuleKind& kind, F&& f) {
    dxl::for_each_method([&](const auto& row) {
        if (std::find(kind.methods.begin(), kind.methods.end(), row.name) != kind.methods.end()) f(row);
    });
}

TEST_F(DxlBusTest, EveryKindAnswersTheServicesRegisterMap) {
    for (const auto& kind : module_kinds()) {
        DxlBus bus(options());
        ASSERT_TRUE(bus.add(7, kind.name));
        EXPECT_EQ(to_hex(transact(bus, dxl::ping_packet(7))), "FF FF 07 02 00 F6") << kind.name;
        // Model number, firmware and id as the control table has them.
        const auto model = transact(bus, dxl::read_packet(7, 0, 4));
        EXPECT_EQ(to_hex(model), to_hex(dxl::status_packet(7, 0, Bytes{static_cast<std::uint8_t>(kind.model),
                                                                        static_cast<std::uint8_t>(kind.model >> 8), 1, 7})))
            << kind.name;
        std::size_t served = 0;
        for_each_served(kind, [&](const auto& row) {
            ++served;
            const auto regs = bus.registers(7);
            if constexpr (requires { row.fields; }) {
                const auto reply = transact(bus, dxl::read_packet(7, row.address, row.length));
                EXPECT_EQ(to_hex(reply), to_hex(dxl::status_packet(7, 0, dxl::ByteView(regs).subspan(row.address, row.length))))
                    << row.name;
            }
            if constexpr (requires { row.groups; }) {
                for (const auto& g : row.groups) {
                    const Bytes data(g.values.size() * 2, 0x11);
                    const auto reply = transact(bus, *dxl::write_packet(7, g.address, data));
                    EXPECT_EQ(to_hex(reply), "FF FF 07 02 00 F6") << row.name << " @" << int(g.address);
                }
            }
        });
        EXPECT_EQ(served, kind.methods.size()) << kind.name << " names a method the service lacks";
    }
}

TEST_F(DxlBusTest, SensorsStartWithReadingsAndWritesChangeRegisters) {
    DxlBus bus(options());
    bus.add(1, "ir_encoder");
    bus.add(2, "dc2");
    EXPECT_EQ(to_hex(bus.registers(1)).substr(26 * 3, 11), "39 30 00 00");
    EXPECT_EQ(to_hex(transact(bus, *dxl::write_packet(1, 30, hex("01")))), "FF FF 01 02 00 FC");
    EXPECT_EQ(to_hex(bus.registers(1)).substr(26 * 3, 14), "00 00 00 00 00");
    // A driver's goal speeds become its preset speeds.
    transact(bus, *dxl::write_packet(2, 40, hex("0A 00 F6 FF")));
    const auto regs = bus.registers(2);
    EXPECT_EQ(to_hex(dxl::ByteView(regs).subspan(32, 8)), "64 00 0A 00 9C FF F6 FF");
    // A new id takes effect for the next packet.
    transact(bus, *dxl::write_packet(2, 3, hex("09")));
    EXPECT_TRUE(transact(bus, dxl::ping_packet(2)).empty());
    EXPECT_EQ(to_hex(transact(bus, dxl::ping_packet(9))), "FF FF 09 02 00 F4");
}

TEST_F(DxlBusTest, RefusalsAndSilence) {
    DxlBus bus(options());
    bus.add(1, "button");
    EXPECT_TRUE(transact(bus, dxl::ping_packet(2)).empty()) << "nobody at 2";
    EXPECT_TRUE(transact(bus, hex("FF FF 01 02 01 FC")).empty()) << "a damaged packet is not taken";
    EXPECT_TRUE(transact(bus, hex("FF FF 01")).empty());
    EXPECT_EQ(to_hex(transact(bus, dxl::read_packet(1, 40, 20))), "FF FF 01 02 08 F4") << "past the register file";
    EXPECT_EQ(to_hex(transact(bus, *dxl::write_packet(1, 0, hex("01")))), "FF FF 01 02 08 F4") << "model number";
    EXPECT_EQ(to_hex(transact(bus, hex("FF FF 01 02 07 F5"))), "FF FF 01 02 40 BC") << "unknown instruction";
}

TEST_F(DxlBusTest, AnswersArriveAfterTheReturnDelayAndTheTransferTime) {
    DxlBus bus(options());  // 1 Mbaud: 10 us a byte; return delay 250: 500 us
    bus.add(1, "button");
    bus.add(2, "line");
    EXPECT_EQ(bus.transfer_time(6), 60us);
    // The ping takes 60 us, the module waits 500 us, then each byte of its answer takes 10 us. A
    // read taken up before that (a simulator scheduled late takes up a packet and its read
    // together) waits for the whole answer, as the flight controller waits on its bus.
    auto sent = now;
    bus.write(dxl::ping_packet(1));
    now += 560us;
    EXPECT_EQ(to_hex(bus.read()), "FF FF 01 02 00 FC");
    EXPECT_EQ(now - sent, 620us);
    // The answer to the packet just sent, not a stale one: the line module answers in its turn.
    sent = now;
    bus.write(dxl::ping_packet(2));
    EXPECT_EQ(to_hex(bus.read()), "FF FF 02 02 00 FB");
    EXPECT_EQ(now - sent, 620us);

    bus.set_registers(1, reg::return_delay, {0});
    sent = now;
    bus.write(dxl::ping_packet(1));
    EXPECT_EQ(bus.read().size(), 6u);
    EXPECT_EQ(now - sent, 120us);
    // A read long after the answer takes it at once, and a second read waits for nothing.
    bus.write(dxl::ping_packet(1));
    now += 3ms;
    sent = now;
    EXPECT_EQ(bus.read().size(), 6u);
    EXPECT_TRUE(bus.read().empty());
    EXPECT_EQ(now, sent);
    // Where no answer begins, the read waits the time-out out and hands over nothing.
    sent = now;
    bus.write(dxl::ping_packet(9));
    EXPECT_TRUE(bus.read().empty());
    EXPECT_EQ(now - sent, 60us + DxlBus::answer_timeout);

    DxlBus::Options slow = options();
    slow.baud = 57600;
    DxlBus slow_bus(slow);
    EXPECT_EQ(slow_bus.transfer_time(8).count(), 8 * 10 * 1'000'000'000LL / 57600);
}

TEST_F(DxlBusTest, ALateAnswerIsDroppedOrReadByTheNextTransactionAsTheBufferSays) {
    for (const auto buffer : {Buffer::flush_on_write, Buffer::keep_unread}) {
        DxlBus bus(options(buffer));
        bus.add(1, "button");
        bus.add(2, "line");
        bus.fault(1, Fault{Fault::Kind::late, 10});
        // Begun after the answer time-out: a read taken up at once does not wait for it.
        const auto sent = now;
        bus.write(dxl::ping_packet(1));
        EXPECT_TRUE(bus.read().empty());
        EXPECT_EQ(now - sent, 60us + DxlBus::answer_timeout);
        now += 20ms;  // the late answer has arrived by now, unread
        const auto next = to_hex(transact(bus, dxl::ping_packet(2)));
        if (buffer == Buffer::flush_on_write) {
            EXPECT_EQ(next, "FF FF 02 02 00 FB");
        } else {
            EXPECT_EQ(next, "FF FF 01 02 00 FC FF FF 02 02 00 FB");
        }
    }
}

TEST_F(DxlBusTest, EachFaultSpoilsTheAnswerItsWay) {
    struct Case {
        const char* fault;
        const char* answer;
    };
    const Case cases[] = {
        {"silence", ""},
        {"error=4", "FF FF 01 03 04 01 F6"},
        {"checksum", "FF FF 01 03 00 01 FB"},
        {"truncate=3", "FF FF 01"},
        {"header", "FF FE 01 03 00 01 FA"},
        {"wrong_id", "FF FF 02 03 00 01 F9"},
        {"extra=2", "FF FF 01 03 00 01 FA AA AA"},
        {"late=5", ""},
    };
    for (const auto& c : cases) {
        auto fault = parse_fault(c.fault);
        ASSERT_TRUE(fault) << c.fault;
        DxlBus bus(options());
        bus.add(1, "button");
        bus.fault(1, *fault);
        EXPECT_EQ(to_hex(transact(bus, dxl::read_packet(1, 27, 1))), c.answer) << c.fault;
        bus.fault(1, std::nullopt);
        now += 10ms;
        EXPECT_EQ(to_hex(transact(bus, dxl::read_packet(1, 27, 1))), "FF FF 01 03 00 01 FA") << c.fault;
    }
    for (const char* bad : {"silence=1", "error", "late=x", "noise"}) EXPECT_FALSE(parse_fault(bad)) << bad;
}

TEST_F(DxlBusTest, FaultsForTheNextTransactionsRunOut) {
    DxlBus bus(options());
    bus.add(1, "button");
    bus.fault_next(2, Fault{Fault::Kind::silence});
    EXPECT_TRUE(transact(bus, dxl::ping_packet(5)).empty());  // counts, though nobody answers
    EXPECT_TRUE(transact(bus, dxl::ping_packet(1)).empty());
    EXPECT_EQ(transact(bus, dxl::ping_packet(1)).size(), 6u);
}

TEST_F(DxlBusTest, EveryPacketAndAnswerIsLoggedWithItsTime) {
    DxlBus bus(options());
    bus.add(1, "button");
    const auto t0 = now;
    transact(bus, dxl::ping_packet(1));
    ASSERT_TRUE(bus.wait_log(2, 1s));
    const auto log = bus.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, LogEntry::Kind::send);
    EXPECT_EQ(to_hex(log[0].bytes), "FF FF 01 02 01 FB");
    EXPECT_EQ(log[0].at, t0);
    EXPECT_EQ(log[1].kind, LogEntry::Kind::answer);
    EXPECT_EQ(to_hex(log[1].bytes), "FF FF 01 02 00 FC");
    EXPECT_EQ(log[1].at, t0 + 3ms);
    EXPECT_FALSE(bus.wait_log(3, 10ms));
}

TEST_F(DxlBusTest, ABusThatKeepsNoLogStillCountsItsEntries) {
    DxlBus bus(options());
    bus.add(1, "button");
    bus.keep_log(false);
    transact(bus, dxl::ping_packet(1));
    EXPECT_TRUE(bus.wait_log(2, 1s));
    EXPECT_FALSE(bus.wait_log(3, 10ms));
    EXPECT_TRUE(bus.log().empty());
    bus.clear_log();
    EXPECT_FALSE(bus.wait_log(1, 10ms));
}

TEST_F(DxlBusTest, CommandLineOptions) {
    using Opts = std::vector<std::pair<std::string, std::string>>;
    auto bus = bus_from_options(Opts{{"--dxl", "3:button"}, {"--dxl", "5:dc1"}, {"--dxl-delay", "0"},
                                     {"--dxl-buffer", "keep"}, {"--dxl-baud", "115200"}, {"--dxl-fault", "5:error=2"},
                                     {"--dxl-fault", "next=1:silence"}});
    ASSERT_TRUE(bus) << bus.error().display();
    EXPECT_EQ((*bus)->ids(), (std::vector<std::uint8_t>{3, 5}));
    EXPECT_EQ((*bus)->registers(3)[reg::return_delay], 0);
    EXPECT_EQ((*bus)->transfer_time(1).count(), 10 * 1'000'000'000LL / 115200);
    const Opts bad[] = {
        {{"--dxl", "254:button"}}, {{"--dxl", "3:toaster"}}, {{"--dxl", "3"}}, {{"--dxl-buffer", "maybe"}},
        {{"--dxl-baud", "0"}},     {{"--dxl-delay", "256"}},  {{"--dxl-fault", "3:noise"}}, {{"--dxl-fault", "all:silence"}},
        {{"--dxl-speed", "1"}},
    };
    for (const auto& b : bad) EXPECT_FALSE(bus_from_options(b)) << b[0].first << " " << b[0].second;
}

}  // namespace
}  // namespace zuv::dxlsim
