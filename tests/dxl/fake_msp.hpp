#pragma once
// A scripted MSP service for the DXL bridge: it serves DxlSendMessage and DxlReadMessage, logs
// every call with its time, and answers each read from a queue of scripted answers, else from a
// responder that sees the packet sent last (by default: nothing came back). Or a relay in front
// of a real MSP service, passing every call on and logging it the same way.
//
// The times are taken where load can only lengthen the gaps between them: a call's arrival when
// its handler starts, its answer before the reply goes back. So a read's arrival minus the send's
// answer is never shorter than the pause the bridge made between them.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/addresses.hpp"
#include "dxl/packet.hpp"
#include "msp.pb.h"
#include "rpc/server.hpp"
#include "rpc/unary.hpp"

namespace zuv::dxl::testing {

using Clock = std::chrono::steady_clock;
// What a read answers: the bus bytes, or a status of the MSP service.
using Answer = std::variant<Bytes, rpc::Status>;

struct BusEvent {
    enum class Kind { send, read } kind;
    Bytes bytes;  // the packet of a send; the answer of a read
    Clock::time_point at;  // when the call arrived
    Clock::time_point answered;
};

class FakeMsp {
public:
    explicit FakeMsp(boost::asio::any_io_executor executor) : FakeMsp(std::move(executor), std::nullopt) {}
    // The relay: every call goes on to the MSP service behind `upstream`, and its reply comes back.
    FakeMsp(boost::asio::any_io_executor executor, std::optional<rpc::Channel> upstream)
        : state_(std::make_shared<State>(std::move(upstream))) {
        auto server = rpc::Server::start(executor, core::loopback6(0), methods(state_));
        if (!server) throw std::runtime_error(server.error().display());
        server_.emplace(std::move(*server));
    }

    [[nodiscard]] boost::asio::ip::tcp::endpoint endpoint() const { return server_->local_endpoint(); }

    void answer(Answer a) {
        std::lock_guard lock(state_->mutex);
        state_->queued.push_back(std::move(a));
    }
    void respond(std::function<Answer(const Bytes& last_sent)> responder) {
        std::lock_guard lock(state_->mutex);
        state_->responder = std::move(responder);
    }
    void fail_sends(std::optional<rpc::Status> status) {
        std::lock_guard lock(state_->mutex);
        state_->send_failure = std::move(status);
    }
    // Every read answers this much later.
    void hold_reads(std::chrono::milliseconds delay) {
        std::lock_guard lock(state_->mutex);
        state_->read_delay = delay;
    }
    // Reads wait until `release_reads`, so that a caller goes away mid-transaction however slowly
    // the machine runs.
    void hold_reads_until_released() {
        std::lock_guard lock(state_->mutex);
        state_->reads_held = true;
    }
    void release_reads() {
        std::lock_guard lock(state_->mutex);
        state_->reads_held = false;
        for (auto& gate : state_->held) gate->try_send(boost::system::error_code{});
        state_->held.clear();
    }

    std::vector<BusEvent> events() const {
        std::lock_guard lock(state_->mutex);
        return state_->events;
    }
    std::vector<Bytes> sent() const {
        std::vector<Bytes> out;
        for (const auto& e : events()) {
            if (e.kind == BusEvent::Kind::send) out.push_back(e.bytes);
        }
        return out;
    }
    // Waits until `count` calls have been answered; false on time-out.
    bool wait_answered(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [&] { return state_->answered >= count; });
    }
    // Waits until `count` calls have arrived; false on time-out.
    bool wait_arrived(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [&] { return state_->events.size() >= count; });
    }

private:
    using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    struct State {
        explicit State(std::optional<rpc::Channel> relay_to) : upstream(std::move(relay_to)) {}
        const std::optional<rpc::Channel> upstream;
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<BusEvent> events;
        std::size_t answered = 0;
        std::deque<Answer> queued;
        std::function<Answer(const Bytes&)> responder;
        std::optional<rpc::Status> send_failure;
        std::chrono::milliseconds read_delay{0};
        bool reads_held = false;
        std::vector<std::shared_ptr<Gate>> held;
        Bytes last_sent;

        std::size_t arrive(BusEvent::Kind kind, Bytes bytes) {
            std::lock_guard lock(mutex);
            events.push_back(BusEvent{kind, std::move(bytes), Clock::now(), {}});
            changed.notify_all();
            return events.size() - 1;
        }
        void answered_at(std::size_t index, Bytes bytes = {}) {
            std::lock_guard lock(mutex);
            events[index].answered = Clock::now();
            if (!bytes.empty()) events[index].bytes = std::move(bytes);
            ++answered;
            changed.notify_all();
        }
    };

    template <class R>
    using Out = boost::asio::awaitable<std::expected<R, rpc::Status>>;

    static rpc::MethodTable methods(std::shared_ptr<State> state) {
        namespace asio = boost::asio;
        return rpc::MethodTable{
            {"/zuv.msp.MspService/DxlSendMessage",
             rpc::unary<msp::DxlRawMessage, msp::SetDataStatus>([state](msp::DxlRawMessage m) -> Out<msp::SetDataStatus> {
                 Bytes packet(m.data().begin(), m.data().end());
                 const auto index = state->arrive(BusEvent::Kind::send, packet);
                 if (state->upstream) {
                     auto sent = co_await rpc::call<msp::SetDataStatus>(*state->upstream, "/zuv.msp.MspService/DxlSendMessage", m);
                     state->answered_at(index);
                     co_return sent;
                 }
                 std::optional<rpc::Status> failure;
                 {
                     std::lock_guard lock(state->mutex);
                     failure = state->send_failure;
                     state->last_sent = packet;
                 }
                 state->answered_at(index);
                 if (failure) co_return std::unexpected(*failure);
                 co_return msp::SetDataStatus{};
             })},
            {"/zuv.msp.MspService/DxlReadMessage",
             rpc::unary<msp::GetDataRequest, msp::DxlRawMessage>([state](msp::GetDataRequest) -> Out<msp::DxlRawMessage> {
                 const auto index = state->arrive(BusEvent::Kind::read, {});
                 std::chrono::milliseconds delay;
                 std::shared_ptr<Gate> gate;
                 const auto executor = co_await asio::this_coro::executor;
                 {
                     std::lock_guard lock(state->mutex);
                     delay = state->read_delay;
                     if (state->reads_held) {
                         gate = std::make_shared<Gate>(executor, 1);
                         state->held.push_back(gate);
                     }
                 }
                 if (gate) co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
                 if (delay.count() > 0) {
                     asio::steady_timer timer(co_await asio::this_coro::executor, delay);
                     co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                 }
                 if (state->upstream) {
                     auto read = co_await rpc::call<msp::DxlRawMessage>(*state->upstream, "/zuv.msp.MspService/DxlReadMessage",
                                                                        msp::GetDataRequest{});
                     state->answered_at(index, read ? Bytes(read->data().begin(), read->data().end()) : Bytes{});
                     co_return read;
                 }
                 Answer answer = Bytes{};
                 {
                     std::lock_guard lock(state->mutex);
                     if (!state->queued.empty()) {
                         answer = std::move(state->queued.front());
                         state->queued.pop_front();
                     } else if (state->responder) {
                         answer = state->responder(state->last_sent);
                     }
                 }
                 if (auto* status = std::get_if<rpc::Status>(&answer)) {
                     state->answered_at(index);
                     co_return std::unexpected(*status);
                 }
                 auto bytes = std::get<Bytes>(answer);
                 state->answered_at(index, bytes);
                 msp::DxlRawMessage reply;
                 reply.set_data(std::string(bytes.begin(), bytes.end()));
                 co_return reply;
             })},
        };
    }

    std::shared_ptr<State> state_;
    std::optional<rpc::Server> server_;
};

// One transaction at a time with the pause: every call arrives after the one before was answered,
// sends and reads alternate, and each read comes at least 3 ms after its send was answered.
inline void expect_one_at_a_time(const std::vector<BusEvent>& events) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, i % 2 == 0 ? BusEvent::Kind::send : BusEvent::Kind::read) << "event " << i;
        if (i > 0) {
            EXPECT_GE(events[i].at, events[i - 1].answered) << "event " << i << " overlaps the one before";
        }
        if (i % 2 == 1) {
            EXPECT_GE(events[i].at - events[i - 1].answered, std::chrono::milliseconds(3)) << "pause before read " << i;
        }
    }
}

}  // namespace zuv::dxl::testing
