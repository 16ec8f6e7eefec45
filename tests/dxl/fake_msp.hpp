#pragma once
// A scripted MSP service for the DXL bridge: it serves DxlSendMessage and DxlReadMessage, logs
// every call with its time, and answers each read from a queue of scripted answers, else from a
// responder that sees the packet sent last (by default: nothing came back).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    explicit FakeMsp(boost::asio::any_io_executor executor) : state_(std::make_shared<State>()) {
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
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<BusEvent> events;
        std::size_t answered = 0;
        std::deque<Answer> queued;
        std::function<Answer(const Bytes&)> responder;
        std::optional<rpc::Status> send_failure;
        std::chrono::milliseconds read_delay{0};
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
                 {
                     std::lock_guard lock(state->mutex);
                     delay = state->read_delay;
                 }
                 if (delay.count() > 0) {
                     asio::steady_timer timer(co_await asio::this_coro::executor, delay);
                     co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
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

}  // namespace zuv::dxl::testing
