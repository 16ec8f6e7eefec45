/*
 * Runs ObserverGrpcService's handlers directly on a private io_context. The constructor builds a
 * shared Registry and SharedDroneState, hands both to the service with a wait limit, and promotes
 * the initial services so config starts Ready. WaitForService coroutines are spawned onto io with
 * a cancellation slot and a completion that fills a shared WaitCall. The test itself drives the
 * loop with run_until, finish or settle, while the notify and select helpers call the service
 * synchronously. ServiceFixture mixes the harness into a gtest fixture and inherits its
 * constructor.
 */
#pragma once
// Drives ObserverGrpcService methods without a network: a registry, a drone-state record and an
// io_context on which WaitForService calls run as tasks.

#include "observer/service.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zuv::observer::testing_support {

// The outcome of one WaitForService call, once it has ended.
struct WaitCall {
    // Set only when the call ended without an exception.
    std::optional<Answer<ReadyResponse>> answer;
    bool ended = false;
    bool aborted = false;  // ended by cancellation or an exception
    // Emitting it cancels the spawned WaitForService through the bound slot; the pointer captured
    // by the completion keeps this record alive until the call ends.
    boost::asio::cancellation_signal cancel;
};

class ServiceHarness {
public:
    explicit ServiceHarness(std::chrono::steady_clock::duration wait_limit = kStartWaitLimit)
        : registry(std::make_shared<Registry>()),
          drone(std::make_shared<SharedDroneState>()),
          service(std::make_shared<ObserverGrpcService>(registry, drone, wait_limit)) {
        registry->promote_initial();
    }

    std::shared_ptr<WaitCall> wait(const std::string& name) {
        auto call = std::make_shared<WaitCall>();
        ServiceRequest req;
        req.set_service_name(name);
        boost::asio::co_spawn(io, service->WaitForService(req),
                              boost::asio::bind_cancellation_slot(
                                  call->cancel.slot(), [call](std::exception_ptr e, Answer<ReadyResponse> a) {
                                      call->ended = true;
                                      if (e) call->aborted = true;
                                      else call->answer = std::move(a);
                                  }));
        // Runs what is ready without blocking, so the call reaches its first wait, or ends, before
        // the test goes on.
        io.poll();
        return call;
    }

    // Runs the loop until `pred` holds, within a bound of wall time.
    bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!pred() && std::chrono::steady_clock::now() < until) {
            io.run_for(std::chrono::milliseconds(5));
            // run_for leaves the context stopped once it runs out of work; restart lets later
            // calls run it again.
            if (io.stopped()) io.restart();
        }
        // Checked once more after the loop, so the answer reflects the state the loop ended in.
        return pred();
    }
    bool finish(const std::shared_ptr<WaitCall>& call) { return run_until([&] { return call->ended; }); }

    // A service let through and reported up.
    void up(const char* name) {
        auto call = wait(name);
        ASSERT_TRUE(finish(call)) << name;
        ASSERT_TRUE(call->answer && call->answer->has_value()) << name;
        NotifyRequest n;
        n.set_service_name(name);
        // Reports the let-through service as up; a refusal fails the test.
        ASSERT_TRUE(service->NotifyReady(n).has_value()) << name;
    }
    void select(const std::string& board) {
        SelectRequest req;
        req.set_board(board);
        ASSERT_TRUE(service->NotifyDroneSelected(req).has_value());
    }
    Answer<google::protobuf::Empty> notify_ready(const std::string& name) {
        NotifyRequest req;
        req.set_service_name(name);
        return service->NotifyReady(req);
    }
    Answer<google::protobuf::Empty> notify_failed(const std::string& name) {
        FailedRequest req;
        req.set_service_name(name);
        return service->NotifyFailed(req);
    }
    ServiceStatus status(ServiceId id) const { return registry->status(id); }
    // Runs the loop for the whole of d, since the predicate never holds.
    void settle(std::chrono::milliseconds d) { run_until([] { return false; }, d); }

    boost::asio::io_context io;
    std::shared_ptr<Registry> registry;
    std::shared_ptr<SharedDroneState> drone;
    std::shared_ptr<ObserverGrpcService> service;
};

class ServiceFixture : public ::testing::Test, public ServiceHarness {
protected:
    using ServiceHarness::ServiceHarness;
};

// "ok" for a ready answer, otherwise "<code>: <message>".
inline std::string describe(const Answer<ReadyResponse>& a) {
    if (a) return a->ready() ? "ok" : "not ready";
    return std::to_string(static_cast<int>(a.error().code)) + ": " + a.error().message;
}
template <typename T>
std::string describe_empty(const Answer<T>& a) {
    if (a) return "ok";
    return std::to_string(static_cast<int>(a.error().code)) + ": " + a.error().message;
}

}  // namespace zuv::observer::testing_support
