// The bus under concurrent calls: one transaction at a time in the order the calls asked, the
// 3 ms pause between a write and its read, a write's groups never split by another call, and a
// call that goes away leaving no answer behind for the next one.

#include "service_fixture.hpp"

namespace zuv::dxl::testing {
namespace {

using DxlBusLock = DxlServiceFixture;
using Kind = BusEvent::Kind;

TEST_F(DxlBusLock, TransactionsRunOneAtATimeInTheOrderAsked) {
    Bytes registers(28, 0);
    registers[27] = 42;  // the button
    msp.respond(healthy_module(registers));
    msp.hold_reads(30ms);
    std::vector<Pending> calls;
    for (int id = 1; id <= 8; ++id) calls.push_back(start("ReadButton", "id: " + std::to_string(id)));
    for (auto& c : calls) EXPECT_EQ(c.get(), "ok data: 42");

    const auto sent = msp.sent();
    ASSERT_EQ(sent.size(), 8u);
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i][2], i + 1) << "FIFO order";
    expect_one_at_a_time(msp.events());
}

TEST_F(DxlBusLock, AWriteKeepsTheBusForAllItsGroups) {
    msp.respond(healthy_module());
    msp.hold_reads(5ms);
    std::vector<Pending> calls;
    for (int id = 1; id <= 4; ++id) {
        calls.push_back(start("WriteDriverDc2Ch", "id: " + std::to_string(id) + " m1_power: 1 m2_power: 2 m1_goal_speed: 3"));
        calls.push_back(start("ReadButton", "id: 9"));
    }
    for (auto& c : calls) EXPECT_NE(c.get(), "did not end");
    const auto sent = msp.sent();
    ASSERT_EQ(sent.size(), 12u);
    // Each motor write is power then speed of the same module, with nothing between them.
    for (std::size_t i = 0; i < sent.size(); i += 3) {
        EXPECT_EQ(sent[i][5], 28);
        EXPECT_EQ(sent[i + 1][5], 40);
        EXPECT_EQ(sent[i][2], sent[i + 1][2]);
        EXPECT_EQ(sent[i + 2][2], 9);
    }
    expect_one_at_a_time(msp.events());
}

TEST_F(DxlBusLock, ACallCancelledMidTransactionLeavesNoAnswerBehind) {
    // Each module answers with its own id as the button state.
    msp.respond([](const Bytes& packet) -> Answer { return status_packet(packet[2], 0, Bytes{packet[2]}); });
    msp.hold_reads_until_released();
    auto first = start("ReadButton", "id: 1");
    ASSERT_TRUE(msp.wait_arrived(1));  // its packet is on the bus
    first.cancel();
    EXPECT_TRUE(first.get().starts_with("1 "));  // Cancelled
    // Its read may already be on its way to the bus, but it is held: the caller did not wait for it.
    for (const auto& e : msp.events()) {
        if (e.kind == Kind::read) {
            EXPECT_EQ(e.answered, Clock::time_point{}) << "the cancelled caller waited for its read";
        }
    }

    msp.release_reads();
    EXPECT_EQ(call("ReadButton", "id: 2"), "ok data: 2");
    const auto events = msp.events();
    ASSERT_EQ(events.size(), 4u);
    // The abandoned transaction was read to its end before the next one was sent.
    EXPECT_EQ(events[1].kind, Kind::read);
    EXPECT_EQ(to_hex(events[1].bytes), to_hex(status_packet(1, 0, Bytes{1})));
    EXPECT_EQ(events[2].bytes[2], 2);
    expect_one_at_a_time(events);
}

TEST_F(DxlBusLock, AWriteCancelledAfterItsFirstGroupStillWritesTheRest) {
    msp.respond(healthy_module());
    msp.hold_reads_until_released();
    auto write = start("WriteDriverDc1Ch", "id: 1 power: 10 goal_speed: 20");
    ASSERT_TRUE(msp.wait_arrived(1));
    write.cancel();
    EXPECT_TRUE(write.get().starts_with("1 "));  // Cancelled
    msp.release_reads();
    ASSERT_TRUE(msp.wait_answered(4));
    const auto sent = msp.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(to_hex(sent[1]), "FF FF 01 05 03 28 14 00 BA");
}

TEST_F(DxlBusLock, ACallCancelledWhileQueuedSendsNothing) {
    msp.respond(healthy_module());
    msp.hold_reads_until_released();
    auto first = start("ReadButton", "id: 1");
    auto queued = start("WriteLed", "id: 2 value: 1");
    ASSERT_TRUE(msp.wait_arrived(1));
    queued.cancel();
    EXPECT_TRUE(queued.get().starts_with("1 "));  // Cancelled
    msp.release_reads();
    EXPECT_EQ(first.get(), "ok ");
    EXPECT_EQ(call("ReadButton", "id: 3"), "ok ");
    const auto sent = msp.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][2], 1);
    EXPECT_EQ(sent[1][2], 3);
}

}  // namespace
}  // namespace zuv::dxl::testing
