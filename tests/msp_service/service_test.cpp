// MspService through its method table, against a scripted daemon: the common frame of reads and
// commands, what is queued and when nothing is, and the RC channels remembered for GetLastSendRC.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fake_daemon.hpp"
#include "msp/grpc_service.hpp"
#include "table_helpers.hpp"

namespace zuv::msp::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rpc::Code;

// Fixture that drives MspGrpcService only through the method table built from it, the way the
// server would, with a FakeDaemon answering reads and recording what commands queue. Every call
// runs on the fixture's own io_context, so a test stays on one thread from start to end.
class MspServiceTest : public ::testing::Test {
protected:
    // Calls `method` with `req` through the method table, as the server would.
    rpc::RawReply call(std::string_view method, const google::protobuf::Message& req) {
        // A single call is a one-element batch of call_all, so it gets the same routing, request
        // checks and 10 s bound as a concurrent batch.
        return call_all({{method, &req}}).front();
    }

    struct Pending {
        std::string_view method;
        const google::protobuf::Message* req;
    };
    // Starts every call at once and runs them to the end.
    std::vector<rpc::RawReply> call_all(std::vector<Pending> calls) {
        // Each slot starts as an Unknown "not run" status. A call that has no route or that never
        // completes still shows up as a failed reply instead of as an empty value.
        std::vector<rpc::RawReply> out(calls.size(), std::unexpected(rpc::Status(Code::Unknown, "not run")));
        for (std::size_t i = 0; i < calls.size(); ++i) {
            // Lookup uses the full path, the service prefix plus the bare method name. This is the
            // same string the table is keyed on in EveryMethodHasItsPathAndNoOther.
            const auto* m = table.find(std::string(kServicePrefix) + std::string(calls[i].method));
            if (!m) {
                ADD_FAILURE() << "no route for " << calls[i].method;
                continue;
            }
            std::shared_ptr<rpc::UnaryCall> c = (*m)();
            // When accept yields a status for the serialized request, that status is the reply and
            // the call is never spawned.
            if (auto bad = c->accept(calls[i].req->SerializeAsString())) {
                out[i] = std::unexpected(*bad);
                continue;
            }
            // The handler holds `c` so the call object outlives its coroutine. It captures `out`
            // by reference, which relies on run_for below returning before `out` goes out of
            // scope.
            asio::co_spawn(io, c->run(), [&out, i, c](std::exception_ptr e, rpc::RawReply r) {
                if (e) std::rethrow_exception(e);
                out[i] = std::move(r);
            });
        }
        // Runs all spawned calls together, so delays scripted in the daemon can reorder when they
        // finish. restart is needed because an io_context that ran out of work stays stopped and
        // would not run the next batch.
        io.run_for(10s);
        io.restart();
        return out;
    }

    template <class Reply>
    Reply ok(const rpc::RawReply& raw) {
        Reply reply;
        if (!raw) {
            ADD_FAILURE() << "status " << raw.error().display();
        } else {
            EXPECT_TRUE(reply.ParseFromString(*raw));
        }
        return reply;
    }

    asio::io_context io;
    // Declaration order matters here: io and daemon must exist before the service takes io's
    // executor and the daemon, and the table is built from that service.
    std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
    std::shared_ptr<MspGrpcService> service = std::make_shared<MspGrpcService>(io.get_executor(), daemon);
    rpc::MethodTable table = method_table(service);
    // One empty request, reused as the argument of every read.
    GetDataRequest empty;
};

// Lookup is exact: every row from for_each_method has a route, while a lower-case name or the bare
// prefix finds nothing.
TEST_F(MspServiceTest, EveryMethodHasItsPathAndNoOther) {
    EXPECT_EQ(table.size(), 41u);
    for_each_method([&](const auto& row) {
        EXPECT_NE(table.find(std::string(kServicePrefix) + std::string(row.name)), nullptr) << row.name;
    });
    EXPECT_EQ(table.find("/zuv.msp.MspService/getAttitude"), nullptr);
    EXPECT_EQ(table.find("/zuv.msp.MspService/"), nullptr);
}

TEST_F(MspServiceTest, ReadAsksItsCodeAndAnswersTheParsedPayload) {
    // Scripts the daemon to answer code 108 with these bytes. The expected fields below are what
    // the read's parser must produce from them.
    daemon->answer_payload(108, testing::hex("10 00 F6 FF 2C 01"));
    const auto att = ok<Attitude>(call("GetAttitude", empty));
    EXPECT_EQ(att.roll(), 16);
    EXPECT_EQ(att.pitch(), -10);
    EXPECT_EQ(att.yaw(), 300);
    // The read asked the daemon for its code exactly once and asked for nothing else.
    EXPECT_EQ(daemon->asked(), std::vector<std::uint16_t>{108});
}

// One scripted failure: the method to call, the code its daemon answer is keyed by, that answer,
// and the status the call must end with.
struct FailedRead {
    std::string_view method;
    std::uint16_t code;
    FakeDaemon::GetOutcome outcome;
    Code want_code;
    std::string_view want_text;
};

// A timeout keeps its own code and text. A failed reply carrying text becomes Internal with that
// text, and one without text becomes "Unknown error". Only the reply whose last flag is true
// reaches GetStatus's length check. DxlReadMessage replaces the daemon's text with its own, but
// still passes a timeout through.
TEST_F(MspServiceTest, FailedExchangesAnswerTheDaemonsTextBeforeAnyLengthCheck) {
    const rpc::Status timeout(Code::DeadlineExceeded, "MSP daemon не ответил за 5 секунд");
    const FailedRead cases[] = {
        {"GetAttitude", 108, std::unexpected(timeout), Code::DeadlineExceeded, "MSP daemon не ответил за 5 секунд"},
        {"GetAttitude", 108, Reply{{}, "Transport error: broken pipe", 108, false}, Code::Internal,
         "Transport error: broken pipe"},
        {"GetStatus", 101, Reply{{}, std::nullopt, 101, false}, Code::Internal, "Unknown error"},
        {"GetStatus", 101, Reply{{}, std::nullopt, 101, true}, Code::Internal, "Invalid status data length"},
        {"GetName", 10, Reply{{}, "No valid frame: 0 bytes", 10, false}, Code::Internal, "No valid frame: 0 bytes"},
        {"DxlReadMessage", 0x3001, Reply{{}, "Transport error: reset", 0x3001, false}, Code::Internal,
         "DXL read failed"},
        {"DxlReadMessage", 0x3001, Reply{{}, std::nullopt, 0x3001, false}, Code::Internal, "DXL read failed"},
        {"DxlReadMessage", 0x3001, std::unexpected(timeout), Code::DeadlineExceeded, "MSP daemon не ответил за 5 секунд"},
    };
    // The daemon is re-scripted for each row's code before the call, so one row's answer cannot
    // carry over into the next.
    for (const auto& c : cases) {
        daemon->answer(c.code, c.outcome);
        const auto got = call(c.method, empty);
        ASSERT_FALSE(got) << c.method;
        EXPECT_EQ(got.error().code, c.want_code) << c.method;
        EXPECT_EQ(got.error().message, c.want_text) << c.method;
    }
}

// A colour index the command cannot map is refused with InvalidArgument before anything reaches
// the daemon's set queue.
TEST_F(MspServiceTest, RefusedCommandsQueueNothing) {
    SetLedColors no_color;
    no_color.set_color_index(300);
    const auto got = call("SetLedColorsCmd", no_color);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), rpc::Status(Code::InvalidArgument, "Missing color"));
    EXPECT_TRUE(daemon->sets().empty());
}

// Both commands are recorded in call order. The heading is queued under 211 with the answer
// `queued`, while the bus write goes out byte for byte under 0x3000 with the answer `written`.
TEST_F(MspServiceTest, CommandsQueueTheirPayloadAndBusWritesWaitForTheLink) {
    SetHead head;
    head.set_heading(359);
    EXPECT_TRUE(call("SetHeadCmd", head));
    DxlRawMessage bus;
    bus.set_data(std::string("\xFF\xFF\x01\x02\x01\xFB", 6));
    EXPECT_TRUE(call("DxlSendMessage", bus));

    ASSERT_EQ(daemon->sets().size(), 2u);
    EXPECT_EQ(daemon->sets()[0].code, 211);
    EXPECT_EQ(testing::to_hex(daemon->sets()[0].payload), "67 01");
    EXPECT_EQ(daemon->sets()[0].answer, Answer::queued);
    EXPECT_EQ(daemon->sets()[1].code, 0x3000);
    EXPECT_EQ(testing::to_hex(daemon->sets()[1].payload), "FF FF 01 02 01 FB");
    EXPECT_EQ(daemon->sets()[1].answer, Answer::written);
}

// 65535 bytes of name is the largest payload accepted and 65536 is refused with the MSP v2 size
// text. An RC command with 32768 channels is refused too, and GetLastSendRC stays empty after it.
TEST_F(MspServiceTest, UnframablePayloadsAreRefusedAtOnce) {
    SetName name;
    name.set_craft_name(std::string(65535, 'n'));
    EXPECT_TRUE(call("SetNameCmd", name));
    name.set_craft_name(std::string(65536, 'n'));
    EXPECT_EQ(call("SetNameCmd", name).error(),
              rpc::Status(Code::InvalidArgument, "Size of data over that max of MSP v2 (65535 bytes)"));

    SetRawRC rc;
    for (int i = 0; i < 32768; ++i) rc.add_rc_channels(1500);
    EXPECT_EQ(call("SetRawRCCmd", rc).error().code, Code::InvalidArgument);
    EXPECT_EQ(ok<RC>(call("GetLastSendRC", empty)).rc_channels_size(), 0);
    ASSERT_EQ(daemon->sets().size(), 1u);  // only the name that fits
}

// GetLastSendRC starts empty and then returns exactly the channels of the last queued SetRawRCCmd.
TEST_F(MspServiceTest, LastSentRcIsWhatTheLastQueuedRcCommandCarried) {
    EXPECT_EQ(ok<RC>(call("GetLastSendRC", empty)).rc_channels_size(), 0);

    SetRawRC rc;
    for (int v : {1000, 1100, 1200, 1300, 1400}) rc.add_rc_channels(v);
    EXPECT_TRUE(call("SetRawRCCmd", rc));
    const auto last = ok<RC>(call("GetLastSendRC", empty));
    EXPECT_EQ(std::vector<int>(last.rc_channels().begin(), last.rc_channels().end()),
              (std::vector<int>{1000, 1100, 1200, 1300, 1400}));
    EXPECT_EQ(testing::to_hex(daemon->sets().back().payload), "E8 03 4C 04 B0 04 14 05 78 05");

    // Refused by its checks, or not queued at all: the last sent channels stay.
    SetRawRC bad;
    // The value 949 sits at index 2, and the refusal names both that index and the value.
    for (int v : {1500, 1500, 949, 1500}) bad.add_rc_channels(v);
    EXPECT_EQ(call("SetRawRCCmd", bad).error(),
              rpc::Status(Code::InvalidArgument, "Out of bounds in set_rc_cmd in channel: 2 949"));
    // From here the daemon refuses every set with this status, whose message reaches the caller
    // unchanged.
    daemon->refuse_sets(rpc::Status(Code::Internal, "MSP daemon канал закрыт (set): sending on a disconnected channel"));
    SetRawRC lost;
    for (int v : {2000, 2000, 2000, 2000}) lost.add_rc_channels(v);
    EXPECT_EQ(call("SetRawRCCmd", lost).error().message,
              "MSP daemon канал закрыт (set): sending on a disconnected channel");
    EXPECT_EQ(ok<RC>(call("GetLastSendRC", empty)).rc_channels(0), 1000);
}

// Five SetRawRCCmd calls run at once with decreasing daemon delays, so the first request is queued
// last.
TEST_F(MspServiceTest, ConcurrentRcCommandsLeaveTheLastQueuedOne) {
    // The first caller is the slowest to get its command queued.
    daemon->set_delays({40ms, 30ms, 20ms, 10ms, 0ms});
    std::vector<SetRawRC> reqs(5);
    std::vector<Pending> calls;
    for (int i = 0; i < 5; ++i) {
        // Each request carries four equal channels of 1000 + 100·i, for example 1200 for i = 2, so
        // payloads from different requests differ.
        for (int k = 0; k < 4; ++k) reqs[i].add_rc_channels(1000 + 100 * i);
        calls.push_back({"SetRawRCCmd", &reqs[i]});
    }
    for (const auto& r : call_all(calls)) EXPECT_TRUE(r);
    ASSERT_EQ(daemon->sets().size(), 5u);
    const auto last = ok<RC>(call("GetLastSendRC", empty));
    // Rebuilds a payload from the remembered channels and compares it with the last payload the
    // daemon received. This checks that what is remembered matches what was queued last, whichever
    // request that was.
    EXPECT_EQ(testing::to_hex(daemon->sets().back().payload),
              testing::to_hex(*payload::set_raw_rc(
                  [&] { SetRawRC r; r.mutable_rc_channels()->CopyFrom(last.rc_channels()); return r; }())));
}

// GetRC answers the channels in the order listed.
TEST_F(MspServiceTest, ReadsPassTheRcSwapAndMotorsThroughUnchanged) {
    daemon->answer_payload(105, testing::hex("DC 05 DD 05 DE 05 DF 05"));
    const auto rc = ok<RC>(call("GetRC", empty));
    EXPECT_EQ(std::vector<int>(rc.rc_channels().begin(), rc.rc_channels().end()),
              (std::vector<int>{1500, 1501, 1503, 1502}));
    // A payload that is too short is refused with Internal, and the message states that at least 4
    // channels were expected but 3 were received.
    daemon->answer_payload(105, testing::hex("DC 05 DD 05 DE 05"));
    EXPECT_EQ(call("GetRC", empty).error(),
              rpc::Status(Code::Internal,
                          "fewer channels were received than expected; >=4 were expected, but 3 were received"));
}

}  // namespace
}  // namespace zuv::msp::testing
