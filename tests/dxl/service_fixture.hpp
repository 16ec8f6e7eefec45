#pragma once
// DxlService through its method table on a two-thread runtime, with the bridge talking gRPC to a
// scripted MSP service. Requests and replies are written in protobuf text form; an outcome reads
// "ok <reply>" or "<code> <message>".

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <type_traits>

#include "dxl/grpc_service.hpp"
#include "fake_msp.hpp"
#include "support/hex.hpp"
#include "support/test_runtime.hpp"

namespace zuv::dxl::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
inline constexpr auto kBound = std::chrono::seconds(20);
using test_support::hex;
using test_support::to_hex;

// A call in flight; `cancel` stops it as a gRPC client that goes away would.
struct Pending {
    std::future<std::string> outcome;
    std::shared_ptr<asio::cancellation_signal> signal;
    asio::any_io_executor executor;
    void cancel() const {
        asio::post(executor, [s = signal] { s->emit(asio::cancellation_type::terminal); });
    }
    std::string get() {
        if (outcome.wait_for(kBound) != std::future_status::ready) return "did not end";
        return outcome.get();
    }
};

class DxlServiceFixture : public ::testing::Test {
protected:
    // Starts `method` with the request in text form. Calls started from one test thread are
    // queued for the bus in the order they were started.
    Pending start(std::string_view method, const std::string& request) {
        Pending pending{std::promise<std::string>().get_future(), std::make_shared<asio::cancellation_signal>(), order};
        bool found = false;
        for_each_method([&](const auto& row) {
            if (row.name != method) return;
            found = true;
            using Row = std::remove_cvref_t<decltype(row)>;
            typename Row::Request req;
            if (!google::protobuf::TextFormat::ParseFromString(request, &req)) ADD_FAILURE() << "bad request " << request;
            const auto* m = table.find(std::string(kServicePrefix) + std::string(method));
            std::shared_ptr<rpc::UnaryCall> c = (*m)();
            if (auto bad = c->accept(req.SerializeAsString())) ADD_FAILURE() << bad->display();
            pending.outcome = asio::co_spawn(order, run<typename Row::Response>(c),
                                             asio::bind_cancellation_slot(pending.signal->slot(), asio::use_future));
        });
        if (!found) ADD_FAILURE() << "no method " << method;
        return pending;
    }

    std::string call(std::string_view method, const std::string& request) { return start(method, request).get(); }

    template <class Reply>
    static asio::awaitable<std::string> run(std::shared_ptr<rpc::UnaryCall> c) {
        auto raw = co_await c->run();
        if (!raw) co_return std::to_string(static_cast<int>(raw.error().code)) + " " + raw.error().message;
        Reply reply;
        if (!reply.ParseFromString(*raw)) co_return "undecodable reply";
        co_return "ok " + reply.ShortDebugString();
    }

    // The packets sent since the last call of this function, in hex.
    std::vector<std::string> new_packets() {
        const auto all = msp.sent();
        std::vector<std::string> out;
        for (std::size_t i = seen_; i < all.size(); ++i) out.push_back(to_hex(all[i]));
        seen_ = all.size();
        return out;
    }

    test_support::Runtime rt;
    FakeMsp msp{rt.executor()};
    // Calls start here one after another, so their order at the bus lock is the order of start().
    asio::strand<asio::any_io_executor> order = asio::make_strand(rt.executor());
    std::shared_ptr<const DxlGrpcService> service =
        std::make_shared<const DxlGrpcService>(DxlBridge(rt.executor(), rpc::Channel::lazy(rt.executor(), msp.endpoint())));
    rpc::MethodTable table = method_table(service);
    std::size_t seen_ = 0;
};

// Answers every packet as a healthy module would: a status packet from the addressed id with
// `parameters` for a read (as many as asked, from `registers` at the asked address), none else.
inline std::function<Answer(const Bytes&)> healthy_module(Bytes registers = {}) {
    registers.resize(256 + 255);  // any address and count reads inside
    return [registers](const Bytes& packet) -> Answer {
        if (packet.size() >= 8 && packet[4] == instruction::read_data) {
            const ByteView regs(registers);
            return status_packet(packet[2], 0, regs.subspan(packet[5], packet[6]));
        }
        return status_packet(packet.size() > 2 ? packet[2] : 0, 0, {});
    };
}

}  // namespace zuv::dxl::testing
