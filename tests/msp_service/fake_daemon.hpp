#pragma once
// A scripted daemon for the service's methods: each GET code answers what the test set up, and
// every queued SET is recorded in queueing order.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "msp/daemon/port.hpp"

namespace zuv::msp::testing {

struct QueuedSet {
    std::uint16_t code;
    payload::Payload payload;
    Answer answer;
};

class FakeDaemon final : public DaemonPort {
public:
    using GetOutcome = std::expected<Reply, rpc::Status>;

    void answer(std::uint16_t code, GetOutcome outcome) { gets_[code] = std::move(outcome); }
    void answer_payload(std::uint16_t code, payload::Payload data) {
        answer(code, Reply{std::move(data), std::nullopt, code, true});
    }
    // Every SET from now on is refused with `status` (as when the daemon's queue is closed).
    void refuse_sets(rpc::Status status) { set_refusal_ = std::move(status); }
    // SETs take this long to be queued, one after another per call: the n-th call waits delays[n].
    void set_delays(std::vector<std::chrono::milliseconds> delays) { delays_ = std::move(delays); }

    boost::asio::awaitable<GetOutcome> get(std::uint16_t code) override {
        asked_.push_back(code);
        auto it = gets_.find(code);
        if (it == gets_.end()) co_return std::unexpected(rpc::Status(rpc::Code::DeadlineExceeded, "no script"));
        co_return it->second;
    }

    boost::asio::awaitable<std::expected<void, rpc::Status>> set(std::uint16_t code, payload::Payload data,
                                                                 Answer answer) override {
        std::size_t n = calls_++;
        if (n < delays_.size()) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delays_[n]);
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        if (set_refusal_) co_return std::unexpected(*set_refusal_);
        sets_.push_back({code, std::move(data), answer});
        co_return std::expected<void, rpc::Status>{};
    }

    const std::vector<QueuedSet>& sets() const { return sets_; }
    const std::vector<std::uint16_t>& asked() const { return asked_; }

private:
    std::map<std::uint16_t, GetOutcome> gets_;
    std::optional<rpc::Status> set_refusal_;
    std::vector<std::chrono::milliseconds> delays_;
    std::size_t calls_ = 0;
    std::vector<QueuedSet> sets_;
    std::vector<std::uint16_t> asked_;
};

}  // namespace zuv::msp::testing
