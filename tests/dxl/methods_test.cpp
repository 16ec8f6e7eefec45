// The 28 methods against a scripted MSP service: for each, the exact packets a request puts on the
// bus and the reply decoded from the module's answer, or the refusal and nothing on the bus.

#include <google/protobuf/descriptor.h>

#include "service_fixture.hpp"

namespace zuv::dxl::testing {
namespace {

using DxlMethods = DxlServiceFixture;

// `len` bytes, zero but for `bytes` placed at `offset`.
std::string block(std::size_t len, std::size_t offset, std::string_view bytes) {
    // Callers keep offset plus the byte count within len, so the copy stays inside the zeroed
    // block; block(19, 12, "18 FC") gives 19 bytes with 0x18 at index 12 and 0xFC at index 13,
    // returned as a hex string like the other case parameters.
    Bytes out(len, 0);
    const auto b = hex(bytes);
    // The offset is cast to the iterator's signed difference type before it is added to begin().
    std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
    return to_hex(out);
}

TEST_F(DxlMethods, TheTableHasEveryPathOnceAndNamesOnlyRealFields) {
    // The count pins the table to the 28 methods the rows describe, so a stray or duplicated entry
    // changes the size.
    EXPECT_EQ(table.size(), 28u);
    for_each_method([&](const auto& row) {
        EXPECT_NE(table.find(std::string(kServicePrefix) + std::string(row.name)), nullptr) << row.name;
    });
    // Lookups match the whole path exactly: another letter case or a trailing slash finds nothing.
    EXPECT_EQ(table.find("/zuv.dxl.DxlService/ping"), nullptr);
    EXPECT_EQ(table.find("/zuv.dxl.DxlService/Ping/"), nullptr);
    // Every reply field is decoded exactly once, from bytes inside the block read.
    for_each_method([&](const auto& row) {
        using Row = std::remove_cvref_t<decltype(row)>;
        // The requires-expression keeps this check to rows that declare reply fields; the others
        // compile it out.
        if constexpr (requires { row.fields; }) {
            const auto* d = Row::Response::descriptor();
            // Together with each name being found below, an equal count ties every row field to a
            // field of the response message.
            EXPECT_EQ(static_cast<int>(row.fields.size()), d->field_count()) << row.name;
            for (const auto& f : row.fields) {
                EXPECT_NE(d->FindFieldByName(std::string(f.name)), nullptr) << row.name << " " << f.name;
                // Any reading other than u8, u32 or i32 is taken as two bytes wide.
                const int width = f.reading == Reading::u8 ? 1 : (f.reading == Reading::u32 || f.reading == Reading::i32) ? 4 : 2;
                // A field must end inside the block read: in ReadTiltSensor the length is 2, and a
                // one-byte field at offset 1 gives 1 + 1 = 2.
                EXPECT_LE(f.offset + width, row.length) << row.name << " " << f.name;
            }
        }
        if constexpr (requires { row.groups; }) {
            for (const auto& g : row.groups) {
                for (const auto& v : g.values) {
                    // Constant values are sent without a request field behind them, so only the
                    // other values must name a field of the request message.
                    if (v.range != Range::constant) {
                        EXPECT_NE(Row::Request::descriptor()->FindFieldByName(std::string(v.name)), nullptr) << row.name;
                    }
                }
            }
        }
    });
}

TEST_F(DxlMethods, EachReadSendsOneReadDataAndDecodesTheRegisters) {
    struct Case {
        const char* method;
        std::string parameters;  // what the module answers
        // For ReadTiltSensor the packet is FF FF, id 01, LEN 04, instruction 02, address 1A, count
        // 02, then the inverted low byte of the sum: 01+04+02+1A+02 = 0x23, and ~0x23 = 0xDC.
        const char* packet;      // what goes on the bus for id 1
        // Multi-byte fields are little-endian ("10 27" is 10000, "18 FC" signed is -1000), fields
        // may overlap (temp16 takes bytes 0..1, so "37 85" gives 0x8537 = -31433), and zero fields
        // do not appear in the text.
        const char* reply;
    };
    const Case cases[] = {
        {"ReadTiltSensor", "05 FA", "FF FF 01 04 02 1A 02 DC", "x: 5 y: 250"},
        {"ReadButton", "01", "FF FF 01 04 02 1B 01 DC", "data: 1"},
        {"ReadColorSensor", "01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 AA 09 BB BB BB BB BB BB BB BB",
         "FF FF 01 04 02 18 19 C7",
         "clear: 1 red: 2 green: 3 blue: 4 lux: 5 ctemp: 6 hue: 7 gain: 8 color: 9"},
        {"ReadBarometer", "A0 86 01 00 FF FF FF FF FF FF FF FF E8 03 11 11 11 11 11", "FF FF 01 04 02 18 13 CD",
         "pressure_32: 100000 altitude_32: -1 pressure_16: 65535 altitude_16: -1 temperature: 1000"},
        {"ReadBarometer", block(19, 12, "18 FC"), "FF FF 01 04 02 18 13 CD", "temperature: -1000"},
        {"ReadTemperatureSensor", "37 05 00 00 F6 00 09 00 00 00 00 00", "FF FF 01 04 02 18 0C D4",
         "humidity_int: 55 humidity_dec: 5 temp_int: 246 temp_dec: 9 temp16: 1335"},
        {"ReadTemperatureSensor", "37 85 00 00 F6 00 09 00 00 00 00 00", "FF FF 01 04 02 18 0C D4",
         "humidity_int: 55 humidity_dec: 133 temp_int: 246 temp_dec: 9 temp16: -31433"},
        {"ReadForceSensor", "10 27", "FF FF 01 04 02 1A 02 DC", "force: 10000"},
        {"ReadLightSensor", "FF FF", "FF FF 01 04 02 1A 02 DC", "light: 65535"},
        {"ReadNoiseSensor", "07 03 E8 03 AA", "FF FF 01 04 02 1A 05 D9",
         "sound_data: 7 detected_count: 3 detected_time: 1000"},
        {"ReadLineSensor", "01", "FF FF 01 04 02 1B 01 DC", "line: 1"},
        {"ReadLimitSwitch", "FF", "FF FF 01 04 02 1B 01 DC", "state: 255"},
        {"ReadIrReceiver", "34 12 01", "FF FF 01 04 02 1A 03 DB", "ir_data: 4660 ir_arrived: 1"},
        {"ReadIrEncoder", "FF FF FF FF 07", "FF FF 01 04 02 1A 05 D9", "count: 4294967295"},
        {"ReadPotentiometer", "FF 03", "FF FF 01 04 02 1A 02 DC", "value: 1023"},
        {"ReadUltrasonic", "AA 10 27 E8 03", "FF FF 01 04 02 19 05 DA",
         "result_0: 10000 result_1: 39 measurement_timeout: 1000"},
        {"ReadUltrasonic", "00 10 27 E8 03", "FF FF 01 04 02 19 05 DA",
         "result_0: 10000 result_1: 39 measurement_timeout: 1000"},
        {"ReadJoystick", "01 02 03 04 05 06", "FF FF 01 04 02 1A 06 D8",
         "pot_x0: 513 pot_x1: 770 pot_y0: 1027 pot_y1: 1284 button: 6"},
        {"ReadDriverDc1Ch", block(26, 8, "18 FC 64 00"), "FF FF 01 04 02 18 1A C6", "encoder: -1000 preset_speed: 100"},
        {"ReadDriverDc2Ch", block(26, 8, "01 00 02 00 03 00 04 00"), "FF FF 01 04 02 18 1A C6",
         "m1_encoder: 1 m2_encoder: 3 m1_preset_speed: 2 m2_preset_speed: 4"},
        {"ReadDriverDc2Ch", block(26, 8, "00 80 FF 7F FF FF 01 00"), "FF FF 01 04 02 18 1A C6",
         "m1_encoder: -32768 m2_encoder: -1 m1_preset_speed: 32767 m2_preset_speed: 1"},
    };
    for (const auto& c : cases) {
        // Each case queues exactly one answer, so the call's one read takes it and nothing is left
        // for the next case.
        msp.answer(status_packet(1, 0, hex(c.parameters)));
        EXPECT_EQ(call(c.method, "id: 1"), std::string("ok ") + c.reply) << c.method << " " << c.parameters;
        EXPECT_EQ(new_packets(), std::vector<std::string>{c.packet}) << c.method;
    }
}

TEST_F(DxlMethods, ReadsTakeLongerAnswersWholeAndRefuseShortOnes) {
    // Bytes the decoding skips change nothing.
    msp.answer(status_packet(1, 0, hex(block(25, 15, "FF") + " " + "")));
    EXPECT_EQ(call("ReadColorSensor", "id: 1"), "ok ");
    // Indexes 17 to 24 follow the color byte and are never decoded.
    msp.answer(status_packet(1, 0, hex(block(25, 17, "FF FF FF FF FF FF FF FF"))));
    EXPECT_EQ(call("ReadColorSensor", "id: 1"), "ok ");
    // More parameters than asked: decoded from the first ones.
    msp.answer(status_packet(1, 0, hex("05 06 07 08")));
    EXPECT_EQ(call("ReadTiltSensor", "id: 1"), "ok x: 5 y: 6");
    // Fewer: no partial reply.
    msp.answer(status_packet(1, 0, hex("05")));
    EXPECT_EQ(call("ReadTiltSensor", "id: 1"), "13 DXL: size mismatch");
    // The 25 zero bytes as text lose their first "00 " to substr(3), leaving 24, one fewer than
    // the color sensor asks for.
    msp.answer(status_packet(1, 0, hex(block(25, 0, "").substr(3))));
    EXPECT_EQ(call("ReadColorSensor", "id: 1"), "13 DXL: size mismatch");
    // Another id's answer is taken.
    msp.answer(status_packet(9, 0, hex("01")));
    EXPECT_EQ(call("ReadButton", "id: 1"), "ok data: 1");
}

TEST_F(DxlMethods, AFailedReadIsAStatusNeverZeroValues) {
    struct Case {
        Answer answer;
        const char* outcome;
    };
    const Case cases[] = {
        {Bytes{}, "5 DXL: empty response"},
        {hex("FF"), "13 DXL: EmptyResponse"},
        {hex("FF FF 01 03 00"), "13 DXL: EmptyResponse"},
        {hex("FF FE 01 03 00 07 F4"), "13 DXL: BadPacket"},
        {hex("FF FF 01 01 00 FD"), "13 DXL: BadPacket"},
        {hex("FF FF 01 03 00 07"), "13 DXL: BadPacket"},
        {hex("FF FF 01 03 00 07 F5"), "13 DXL: ChecksumError"},
        {hex("FF FF 01 02 04 F9"), "13 DXL: ChecksumError"},
        {hex("FF FF 01 03 04 07 F0"), "13 DXL: StatusError(4)"},
        {rpc::Status(rpc::Code::DeadlineExceeded, "MSP daemon не ответил за 5 секунд"),
         "13 DXL read: code: 'Deadline expired before operation could complete', message: \"MSP daemon не ответил за 5 секунд\""},
        {rpc::Status(rpc::Code::Internal, "DXL read failed"),
         "13 DXL read: code: 'Internal error', message: \"DXL read failed\""},
    };
    for (const auto& c : cases) {
        msp.answer(c.answer);
        EXPECT_EQ(call("ReadButton", "id: 1"), c.outcome);
        // Each failure still put exactly one packet on the bus: no retry follows.
        EXPECT_EQ(new_packets().size(), 1u) << c.outcome;
    }
}

TEST_F(DxlMethods, IdsAreCheckedWholeBeforeTheBus) {
    msp.respond(healthy_module());
    // 253 is a valid id; a request without an id addresses module 0.
    EXPECT_EQ(call("ReadButton", "id: 253"), "ok ");
    // For id 253 (FD) the checksum is ~(FD+04+02+1B+01) = ~0x11F, low byte E0.
    EXPECT_EQ(new_packets(), std::vector<std::string>{"FF FF FD 04 02 1B 01 E0"});
    EXPECT_EQ(call("ReadButton", ""), "ok ");
    EXPECT_EQ(new_packets(), std::vector<std::string>{"FF FF 00 04 02 1B 01 DD"});

    // 256 and 4294967295 show the id is not cut to a byte, where 256 would become the valid id 0.
    for (const char* id : {"254", "256", "4294967295"}) {
        for_each_method([&](const auto& row) {
            const std::string name(row.name);
            std::string request = "id: " + std::string(id);
            // Scan has no id field; its end_id carries the bad value.
            if (name == "Scan") request = "start_id: 1 end_id: " + std::string(id);
            EXPECT_EQ(call(name, request), "3 DXL ID must be 0..253") << name << " " << id;
        });
        EXPECT_EQ(call("Scan", "start_id: " + std::string(id) + " end_id: 3"), "3 DXL ID must be 0..253");
    }
    // Values out of range are not looked at before the id.
    EXPECT_EQ(call("WriteLed", "id: 254 value: 300"), "3 DXL ID must be 0..253");
    // None of the refused calls above reached the bus.
    EXPECT_TRUE(new_packets().empty());
}

TEST_F(DxlMethods, EachWriteSendsItsGroupsOrRefusesWithNothingSent) {
    struct Case {
        const char* method;
        const char* request;
        std::vector<std::string> packets;
        const char* outcome;
    };
    const Case cases[] = {
        {"WriteLed", "id: 1 value: 255", {"FF FF 01 04 03 1A FF DE"}, "ok success: true"},
        {"WriteLed", "id: 1", {"FF FF 01 04 03 1A 00 DD"}, "ok success: true"},
        {"WriteLed", "id: 1 value: 256", {}, "3 value must fit in u8"},
        {"WriteLedRgb", "id: 1 red: 10 green: 20 blue: 30", {"FF FF 01 06 03 1A 14 0A 1E 9F"}, "ok success: true"},
        {"WriteLedRgb", "id: 1 red: 400 green: 300", {}, "3 green must fit in u8"},
        {"WriteLedRgb", "id: 1 red: 400 blue: 300", {}, "3 red must fit in u8"},
        {"WriteLedRgb", "id: 1 blue: 256", {}, "3 blue must fit in u8"},
        {"WriteBuzzer", "id: 3 frequency: 1000 power: 50", {"FF FF 03 06 03 1A E8 03 32 BC"}, "ok success: true"},
        {"WriteBuzzer", "id: 3 frequency: 70000 power: 999", {}, "3 frequency must fit in u16"},
        {"WriteBuzzer", "id: 3 frequency: 65535 power: 256", {}, "3 power must fit in u8"},
        {"WritePowerKey", "id: 3 frequency: 1000 power: 50", {"FF FF 03 06 03 1A E8 03 32 BC"}, "ok success: true"},
        {"WritePowerKey", "id: 3 frequency: 65536", {}, "3 frequency must fit in u16"},
        {"WriteDriverDc1Ch", "id: 1 power: -300 goal_speed: 1000",
         {"FF FF 01 05 03 1C D4 FE 08", "FF FF 01 05 03 28 E8 03 E3"}, "ok success: true"},
        // Refused whole: the power is not written without its speed.
        {"WriteDriverDc1Ch", "id: 1 power: -300 goal_speed: 40000", {}, "3 goal_speed must fit in i16"},
        {"WriteDriverDc1Ch", "id: 1 power: 32768", {}, "3 power must fit in i16"},
        {"WriteDriverDc2Ch", "id: 1 m1_power: 100 m2_power: -100",
         {"FF FF 01 07 03 1C 64 00 9C FF D9", "FF FF 01 07 03 28 00 00 00 00 CC"}, "ok success: true"},
        {"WriteDriverDc2Ch", "id: 1 m1_power: -32768 m2_power: 32767 m1_goal_speed: -1 m2_goal_speed: 1",
         {"FF FF 01 07 03 1C 00 80 FF 7F DA", "FF FF 01 07 03 28 FF FF 01 00 CD"}, "ok success: true"},
        {"WriteDriverDc2Ch", "id: 1 m1_power: -32769", {}, "3 m1_power must fit in i16"},
        {"WriteDriverDc2Ch", "id: 1 m2_power: 40000 m1_goal_speed: 40000", {}, "3 m2_power must fit in i16"},
        {"WriteDriverDc2Ch", "id: 1 m1_goal_speed: 1 m2_goal_speed: -40000", {}, "3 m2_goal_speed must fit in i16"},
        {"WriteColorSensorConfig", "id: 1 light: 5 black_lvl: 1000 white_lvl: 200",
         {"FF FF 01 04 03 2A 05 C8", "FF FF 01 05 03 2C E8 03 DF", "FF FF 01 04 03 2E C8 01"}, "ok success: true"},
        {"WriteColorSensorConfig", "id: 1 light: 5 black_lvl: 70000", {}, "3 black_lvl must fit in u16"},
        {"WriteColorSensorConfig", "id: 1 light: 256 black_lvl: 70000", {}, "3 light must fit in u8"},
        {"WriteColorSensorConfig", "id: 1 white_lvl: 256", {}, "3 white_lvl must fit in u8"},
        {"WriteNoiseSensorConfig", "id: 1 threshold: 80", {"FF FF 01 04 03 1E 50 89"}, "ok success: true"},
        {"WriteNoiseSensorConfig", "id: 1 threshold: 256", {}, "3 threshold must fit in u8"},
        {"WriteIrEncoderReset", "id: 7", {"FF FF 07 04 03 1E 01 D2"}, "ok success: true"},
    };
    // One responder serves every transaction of every case; refused cases expect an empty packet
    // list.
    msp.respond(healthy_module());
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.method, c.request), c.outcome) << c.method << " " << c.request;
        EXPECT_EQ(new_packets(), c.packets) << c.method << " " << c.request;
    }
}

TEST_F(DxlMethods, AWriteStopsAtTheFirstFailedGroup) {
    msp.answer(status_packet(1, 0, {}));
    // The second group's answer carries error byte 0x20, which the outcome shows as 32.
    msp.answer(status_packet(1, 0x20, {}));
    EXPECT_EQ(call("WriteColorSensorConfig", "id: 1 light: 5 black_lvl: 6 white_lvl: 7"), "13 DXL: StatusError(32)");
    EXPECT_EQ(new_packets().size(), 2u);  // address 46 is not written
    msp.answer(Bytes{});
    EXPECT_EQ(call("WriteLed", "id: 1 value: 1"), "5 DXL: empty response");
    // ~(01+02+00) is FC, so the FD at the end fails the checksum.
    msp.answer(hex("FF FF 01 02 00 FD"));
    EXPECT_EQ(call("WriteLed", "id: 1 value: 1"), "13 DXL: ChecksumError");
    // The reply's parameters are ignored.
    msp.answer(status_packet(1, 0, hex("01 02 03")));
    EXPECT_EQ(call("WriteLed", "id: 1 value: 1"), "ok success: true");
}

TEST_F(DxlMethods, PingTellsAnAbsentModuleFromABrokenLink) {
    struct Case {
        const char* what;
        Answer answer;
        const char* outcome;
    };
    const Case cases[] = {
        {"good", status_packet(1, 0, {}), "ok found: true"},
        {"good with parameters", status_packet(1, 0, hex("01 02")), "ok found: true"},
        {"no answer", Bytes{}, "ok "},
        {"too short", hex("FF FF 01"), "ok "},
        {"bad header", hex("FF 00 01 02 00 FC"), "ok "},
        {"bad LEN", hex("FF FF 01 01 00 FD"), "ok "},
        {"short for LEN", hex("FF FF 01 05 00 FC"), "ok "},
        {"bad checksum and an error byte", hex("FF FF 01 02 04 F9"), "ok "},
        {"error byte", status_packet(1, 4, {}), "13 DXL устройство вернуло ошибку: 4"},
        // A failed passthrough is not an absent module.
        {"read failed", rpc::Status(rpc::Code::Internal, "DXL read failed"),
         "13 DXL read: code: 'Internal error', message: \"DXL read failed\""},
    };
    for (const auto& c : cases) {
        msp.answer(c.answer);
        EXPECT_EQ(call("Ping", "id: 1"), c.outcome) << c.what;
        // The ping is instruction 01 with no parameters: ~(01+02+01) = FB.
        EXPECT_EQ(new_packets(), std::vector<std::string>{"FF FF 01 02 01 FB"}) << c.what;
    }
}

TEST_F(DxlMethods, ScanPingsTheRangeWithoutItsEnd) {
    msp.respond([](const Bytes& packet) -> Answer {
        // Byte 2 of a packet is the id, so only modules 1 and 4 answer.
        if (packet[2] == 1 || packet[2] == 4) return status_packet(packet[2], 0, {});
        return Bytes{};
    });
    EXPECT_EQ(call("Scan", "start_id: 1 end_id: 4"), "ok found_ids: 1");
    // The range is half-open: ids 1 to 3 are pinged, and module 4 is never asked.
    EXPECT_EQ(new_packets(), (std::vector<std::string>{"FF FF 01 02 01 FB", "FF FF 02 02 01 FA", "FF FF 03 02 01 F9"}));
    EXPECT_EQ(call("Scan", "start_id: 0 end_id: 6"), "ok found_ids: 1 found_ids: 4");
    // Ids 0 to 5 give six pings.
    EXPECT_EQ(new_packets().size(), 6u);

    // An empty request has both ids 0, and equal ids are refused like a reversed range.
    for (const char* request : {"", "start_id: 5 end_id: 3", "start_id: 7 end_id: 7"}) {
        EXPECT_EQ(call("Scan", request), "3 Start ID is greater than end ID") << request;
    }
    EXPECT_EQ(call("Scan", "start_id: 10 end_id: 300"), "3 DXL ID must be 0..253");
    // None of the refused scans reached the bus.
    EXPECT_TRUE(new_packets().empty());
}

TEST_F(DxlMethods, ScanEndsAtAnErrorByteOrABrokenLink) {
    msp.answer(status_packet(1, 0, {}));
    // Module 2 answers with error byte 8, so the scan ends there after two pings.
    msp.answer(status_packet(2, 8, {}));
    EXPECT_EQ(call("Scan", "start_id: 1 end_id: 10"), "13 DXL устройство вернуло ошибку: 8");
    EXPECT_EQ(new_packets().size(), 2u);

    // With the flight controller gone the scan fails at its first ping, not after the whole range.
    msp.fail_sends(rpc::Status(rpc::Code::Internal, "MSP daemon канал закрыт (set): closed"));
    EXPECT_EQ(call("Scan", "start_id: 0 end_id: 253"),
              "13 DXL send: code: 'Internal error', message: \"MSP daemon канал закрыт (set): closed\"");
    // One logged send, and the fake logs no read after a failed send.
    EXPECT_EQ(new_packets().size(), 1u);
    EXPECT_EQ(call("Ping", "id: 3"), "13 DXL send: code: 'Internal error', message: \"MSP daemon канал закрыт (set): closed\"");
}

TEST_F(DxlMethods, AFailedSendIsNotFollowedByARead) {
    msp.fail_sends(rpc::Status(rpc::Code::Unknown, "Service was not ready: transport error"));
    EXPECT_EQ(call("ReadButton", "id: 1"),
              "13 DXL send: code: 'Unknown error', message: \"Service was not ready: transport error\"");
    EXPECT_EQ(call("WriteDriverDc1Ch", "id: 1 power: 5 goal_speed: 6"),
              "13 DXL send: code: 'Unknown error', message: \"Service was not ready: transport error\"");
    // Both sends must be logged as answered before the event list is checked.
    ASSERT_TRUE(msp.wait_answered(2));
    for (const auto& e : msp.events()) EXPECT_EQ(e.kind, BusEvent::Kind::send);
    EXPECT_EQ(msp.events().size(), 2u);
}

TEST_F(DxlMethods, TheMspServiceDownIsASendFailure) {
    // A bridge on a port where nothing listens.
    auto dead = std::make_shared<const DxlGrpcService>(
        DxlBridge(rt.executor(), rpc::Channel::lazy(rt.executor(), core::loopback6(1))));
    // Replacing the table routes the following calls through the dead bridge.
    table = method_table(dead);
    const auto outcome = call("ReadButton", "id: 1");
    // Only the prefix is checked, since the transport's message text is not fixed.
    EXPECT_TRUE(outcome.starts_with("13 DXL send: code: ")) << outcome;
    // Ping reports the same send failure instead of treating the module as absent.
    EXPECT_EQ(call("Ping", "id: 1"), outcome);
}

}  // namespace
}  // namespace zuv::dxl::testing

namespace zuv::dxl::testing {
namespace {

class DxlBridgeTest : public DxlServiceFixture {
protected:
    template <class T>
    std::expected<T, rpc::Status> on_bus(Bus<T> operation) {
        // Runs the bus operation on the fixture's runtime and hands back its result or status.
        return rt.run(std::move(operation));
    }
    // The bridge is wired straight to the scripted service, bypassing the method table.
    DxlBridge bridge{rt.executor(), rpc::Channel::lazy(rt.executor(), msp.endpoint())};
};

TEST_F(DxlBridgeTest, AWriteOf252DataBytesFitsAndOf253IsRefusedBeforeTheBus) {
    msp.respond(healthy_module());
    const Bytes data252(252, 0x5A);
    ASSERT_TRUE(on_bus(bridge.write_register(1, 26, data252)));
    auto sent = msp.sent();
    ASSERT_EQ(sent.size(), 1u);
    // 259 bytes: two header bytes, id, LEN, instruction, address, 252 data bytes and the checksum.
    EXPECT_EQ(sent[0].size(), 259u);
    // LEN counts 252 data bytes plus instruction, address and checksum, 255, the largest value one
    // byte holds; 253 data bytes would need 256.
    EXPECT_EQ(sent[0][3], 255);

    const Bytes data253(253, 0x5A);
    auto refused = on_bus(bridge.write_register(1, 26, data253));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, rpc::Code::Internal);
    EXPECT_EQ(refused.error().message, "DXL: BadPacket");
    // The refused write put nothing more on the bus.
    EXPECT_EQ(msp.sent().size(), 1u);
}

TEST_F(DxlBridgeTest, TheTransactionHandsBackTheBusBytesUnchanged) {
    const Bytes odd = hex("01 02 03 FF FF 00 AA");
    // The answer is not a valid status packet, yet transact returns it byte for byte.
    msp.answer(odd);
    auto reply = on_bus(bridge.transact({ping_packet(1)}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(to_hex(*reply), to_hex(odd));
    // The next transaction can take the lock after an empty answer.
    msp.answer(Bytes{});
    EXPECT_EQ(on_bus(bridge.transact({ping_packet(1)})).error().message, "DXL: empty response");
    msp.answer(status_packet(1, 0, hex("10 20 30")));
    // Two bytes are asked for and three come back, all returned.
    auto longer = on_bus(bridge.read_register(1, 26, 2));
    ASSERT_TRUE(longer);
    EXPECT_EQ(to_hex(*longer), "10 20 30");
}

}  // namespace
}  // namespace zuv::dxl::testing
