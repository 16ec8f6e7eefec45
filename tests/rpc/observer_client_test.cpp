// The observer handshake against a scripted fake observer.

#include "rpc/observer_client.hpp"
#include "rpc/server.hpp"
#include "rpc/unary.hpp"
#include "test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <mutex>

namespace zuv::rpc {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::Runtime;

// Answers each method from its script and records every call it receives.
struct FakeObserver {
    std::optional<Status> wait_answer;  // none: admit with ready = false
    // Each answer, when set, is returned as that method's error; when unset, the method succeeds.
    std::optional<Status> ready_answer;
    std::optional<Status> failed_answer;

    // Handlers run on the server's threads while the test thread reads the calls, so the record is
    // guarded by this mutex.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls;

    void record(std::string method, std::string name) {
        std::lock_guard lock(mutex);
        calls.emplace_back(std::move(method), std::move(name));
    }
    // Returns a copy taken under the lock, so the caller compares a list that no longer changes.
    std::vector<std::pair<std::string, std::string>> received() {
        std::lock_guard lock(mutex);
        return calls;
    }

    // Each handler captures this, so the FakeObserver must outlive any server built on the table.
    MethodTable methods() {
        using Empty = google::protobuf::Empty;
        return MethodTable{
            {"/zuv.observer.ObserverService/WaitForService",
             unary<zuv::observer::ServiceRequest, zuv::observer::ReadyResponse>(
                 [this](zuv::observer::ServiceRequest req) -> awaitable<std::expected<zuv::observer::ReadyResponse, Status>> {
                     record("WaitForService", req.service_name());
                     if (wait_answer) co_return std::unexpected(*wait_answer);
                     co_return zuv::observer::ReadyResponse();
                 })},
            {"/zuv.observer.ObserverService/NotifyReady",
             unary<zuv::observer::NotifyRequest, Empty>(
                 [this](zuv::observer::NotifyRequest req) -> awaitable<std::expected<Empty, Status>> {
                     record("NotifyReady", req.service_name());
                     if (ready_answer) co_return std::unexpected(*ready_answer);
                     co_return Empty();
                 })},
            {"/zuv.observer.ObserverService/NotifyFailed",
             unary<zuv::observer::FailedRequest, Empty>(
                 [this](zuv::observer::FailedRequest req) -> awaitable<std::expected<Empty, Status>> {
                     record("NotifyFailed", req.service_name());
                     if (failed_answer) co_return std::unexpected(*failed_answer);
                     co_return Empty();
                 })},
        };
    }
};

using Calls = std::vector<std::pair<std::string, std::string>>;

class Handshake : public ::testing::Test {
protected:
    Server start_observer() {
        // Port 0, so each observer gets a free port from the kernel.
        auto server = Server::start(rt.executor(), {asio::ip::address_v6::loopback(), 0}, fake.methods());
        if (!server) throw std::runtime_error(server.error().display());
        return std::move(*server);
    }
    // A failed connect throws, ending the test with the error's text before any handshake.
    ObserverClient connect(const Server& server) {
        auto client = rt.run(ObserverClient::connect(rt.executor(), server.local_endpoint()));
        if (!client) throw std::runtime_error(client.error().display());
        return std::move(*client);
    }
    // Runs the handshake for the service named dxl, the name that every expected call list
    // carries.
    core::Result<HandshakeEnd> handshake(const ObserverClient& client, PermissionDenied denied, AdmittedBody body) {
        return rt.run(run_admitted(client, "dxl", denied, std::move(body)));
    }

    // The body reports ready first and returns that report's error if it is refused. Only after
    // that does it fail with the given text, if there is one.
    static AdmittedBody ready_then(std::optional<std::string> failure) {
        return [failure](const Admission& a) -> awaitable<core::Result<void>> {
            if (auto ready = co_await a.notify_ready(); !ready) co_return std::unexpected(ready.error());
            if (failure) co_return core::fail(*failure);
            co_return core::Result<void>{};
        };
    }

    Runtime rt;
    FakeObserver fake;
};

TEST_F(Handshake, NoObserverFailsToConnect) {
    auto client = rt.run(ObserverClient::connect(rt.executor(), {asio::ip::address_v6::loopback(), testing::free_port()}));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().display(), "transport error");
}

TEST_F(Handshake, AdmittedServiceReportsReadyOnly) {
    auto server = start_observer();
    auto end = handshake(connect(server), PermissionDenied::disables, ready_then(std::nullopt));
    ASSERT_TRUE(end) << end.error().display();
    EXPECT_EQ(*end, HandshakeEnd::finished);  // a reply with ready false admits all the same
    EXPECT_EQ(fake.received(), (Calls{{"WaitForService", "dxl"}, {"NotifyReady", "dxl"}}));
}

TEST_F(Handshake, PermissionDeniedDisablesWithoutReports) {
    fake.wait_answer = Status(Code::PermissionDenied, "dxl disabled for current drone");
    auto server = start_observer();
    bool ran = false;
    // This body must never run: a PermissionDenied answer under the disables policy ends the
    // handshake as disabled before admission.
    auto end = handshake(connect(server), PermissionDenied::disables, [&ran](const Admission&) -> awaitable<core::Result<void>> {
        ran = true;
        co_return core::Result<void>{};
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, HandshakeEnd::disabled);
    EXPECT_FALSE(ran);
    EXPECT_EQ(fake.received(), (Calls{{"WaitForService", "dxl"}}));
}

TEST_F(Handshake, RefusalsEndWithTheStatusAndNoReport) {
    // PermissionDenied is a refusal under the fails policy, and the other two codes are refusals
    // even under disables.
    const std::pair<Status, PermissionDenied> cases[] = {
        {Status(Code::PermissionDenied, "gateway disabled for current drone"), PermissionDenied::fails},
        {Status(Code::Unavailable, "dxl упал или зависимость упала"), PermissionDenied::disables},
        {Status(Code::DeadlineExceeded, "превышено время ожидания для запуска"), PermissionDenied::disables},
    };
    for (const auto& [refusal, denied] : cases) {
        // A fresh fake for each case, declared before its server so it outlives the handlers that
        // point to it.
        FakeObserver local;
        local.wait_answer = refusal;
        auto server = Server::start(rt.executor(), {asio::ip::address_v6::loopback(), 0}, local.methods());
        ASSERT_TRUE(server);
        auto end = handshake(connect(*server), denied, ready_then(std::nullopt));
        ASSERT_FALSE(end);
        // The handshake's error is the refusal itself, displayed the same way.
        EXPECT_EQ(end.error().display(), refusal.display());
        EXPECT_EQ(local.received(), (Calls{{"WaitForService", "dxl"}}));
    }
}

TEST_F(Handshake, FailureAfterAdmissionSendsExactlyOneNotifyFailed) {
    auto server = start_observer();
    // The body's own failure comes back as the error, and NotifyFailed is reported once, after
    // NotifyReady.
    auto end = handshake(connect(server), PermissionDenied::disables, ready_then("не удалось создать MSP daemon"));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().display(), "не удалось создать MSP daemon");
    EXPECT_EQ(fake.received(), (Calls{{"WaitForService", "dxl"}, {"NotifyReady", "dxl"}, {"NotifyFailed", "dxl"}}));
}

TEST_F(Handshake, RefusedReadinessIsAFailure) {
    fake.ready_answer = Status(Code::FailedPrecondition, "не удалось перевести сервис в статус запущенного");
    fake.failed_answer = Status(Code::Internal, "канал закрыт");  // ignored: the service keeps its own error
    auto server = start_observer();
    auto end = handshake(connect(server), PermissionDenied::disables, ready_then(std::nullopt));
    ASSERT_FALSE(end);
    // The error is the observer's refusal of NotifyReady, even though the later NotifyFailed was
    // refused as well.
    EXPECT_EQ(end.error().display(), fake.ready_answer->display());
    EXPECT_EQ(fake.received(), (Calls{{"WaitForService", "dxl"}, {"NotifyReady", "dxl"}, {"NotifyFailed", "dxl"}}));
}

TEST_F(Handshake, UnreachableObserverAfterAdmissionKeepsTheServiceError) {
    auto server = std::make_unique<Server>(start_observer());
    auto client = connect(*server);
    // The observer's server is destroyed inside the body, so NotifyFailed cannot be delivered; the
    // handshake must still end with the body's error.
    auto end = handshake(client, PermissionDenied::disables, [&server](const Admission&) -> awaitable<core::Result<void>> {
        server.reset();  // the observer is gone before the failure is reported
        co_return core::fail("serve failed");
    });
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().display(), "serve failed");
}

TEST_F(Handshake, NoReportAfterTheShutdownSignal) {
    auto server = start_observer();
    auto client = connect(server);
    // The shutdown signal comes once the service serves, admitted, however long that takes.
    auto race = [&]() -> awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        // A timer set to the latest possible time point completes only when cancelled, so it acts
        // as a one-shot signal.
        asio::steady_timer signal(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        auto serving = [&signal](const Admission&) -> awaitable<core::Result<void>> {
            signal.cancel();  // sets the signal off
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
            auto [ec] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return core::fail(ec.message());  // cancelled: an error, but no report
        };
        // `||` ends with the first branch to finish and cancels the other. The signal completes
        // once the body cancels it, so the handshake branch is cancelled mid-serve, and its
        // failure must not be reported.
        auto won = co_await (run_admitted(client, "dxl", PermissionDenied::disables, serving) ||
                             signal.async_wait(asio::as_tuple(asio::use_awaitable)));
        // Index 1 is the signal's branch, which is the expected winner.
        co_return won.index() == 1;
    };
    // On one strand, as a service runs: the branch that sets the signal off is never cancelled
    // from the other thread while it starts its wait.
    EXPECT_TRUE(rt.run(asio::co_spawn(asio::make_strand(rt.executor()), race(), asio::use_awaitable)));
    // A later call on the same connection: anything sent before it has been received by now.
    EXPECT_TRUE(rt.run(client.wait_for_service("dxl")));
    // Only the two WaitForService calls, the second coming from the check above. There is no
    // NotifyReady, since the body never reported ready, and no NotifyFailed after the signal.
    EXPECT_EQ(fake.received(), (Calls{{"WaitForService", "dxl"}, {"WaitForService", "dxl"}}));
}

}  // namespace
}  // namespace zuv::rpc
