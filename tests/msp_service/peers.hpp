/*
 * Provides scripted peers for start-up tests: observer and configuration RPC handlers, a log of
 * what they were asked that is safe to use across threads, and a two-thread runtime to run them.
 * ScriptedPeers owns one PeerScript and one CallLog and hands both to every handler it builds, so
 * a test sets answers in the script and then reads or waits on the log. Its start binds each
 * server to loopback port 0 and writes the endpoint actually bound into addrs, which the service
 * under test is then given. Runtime runs one io_context on two threads that a work guard keeps
 * alive until stop.
 */
#pragma once
// Stand-ins for the MSP service's peers at start-up (the GPIO service's too): an observer and a
// configuration service that answer as scripted and record every call they get, and a runtime of
// two workers for the service under test; the scripted observer and configuration service on free
// ports, for the start-up tests of other services.

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <google/protobuf/empty.pb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.pb.h"
#include "core/addresses.hpp"
#include "observer.pb.h"
#include "rpc/server.hpp"
#include "rpc/unary.hpp"

namespace zuv::msp::testing {

// What the peers were asked, in order, e.g. "WaitForService msp", "SelectConfigByDrone TQ58".
class CallLog {
public:
    // Appends under the lock and notifies after releasing it, so a woken wait_for can take the
    // mutex at once. Every waiter is woken and each rechecks its own entry.
    void add(std::string entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }
    // Returns true as soon as the entry is logged, at once if it already is, and false if the
    // timeout passes first. Matching is whole-string, so "NotifyReady msp" does not match
    // "NotifyReady msp2".
    bool wait_for(const std::string& entry, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return contains_locked(entry); });
    }
    bool contains(const std::string& entry) {
        std::lock_guard lock(mutex_);
        return contains_locked(entry);
    }
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    // The caller must already hold mutex_, as contains and the wait predicate do.
    bool contains_locked(const std::string& entry) const {
        return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// Two worker threads, like a service's runtime.
class Runtime {
public:
    // Members are built before the body runs, so the work guard already exists when the threads
    // call run. Because of it, run keeps waiting for handlers instead of returning on an empty
    // queue.
    Runtime() {
        for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    }
    ~Runtime() { stop(); }
    // Dropping the guard alone would let run return only once work runs out; stop ends it now,
    // without waiting for queued handlers. The joinable check turns a second call, such as the
    // destructor's after an explicit stop, into a no-op.
    void stop() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        boost::asio::make_work_guard(io_)};
    std::thread threads_[2];
};

// Each refusal that is set makes its method fail with that status, and ready_flag is the ready
// value that WaitForService returns. NotifyFailed and GetGpioConfig have no refusal and always
// succeed.
struct PeerScript {
    std::optional<rpc::Status> wait_refusal;
    bool ready_flag = true;
    std::optional<rpc::Status> notify_ready_refusal;
    config::MspConfig msp_config;
    std::optional<rpc::Status> msp_config_refusal;
    config::GpioConfig gpio_config;
    std::optional<rpc::Status> select_refusal;
};

template <class R>
using Out = boost::asio::awaitable<std::expected<R, rpc::Status>>;
using Empty = google::protobuf::Empty;

// Each handler logs its method and the service name before it looks at the script, so a refused
// call still appears in the log.
inline rpc::MethodTable observer_methods(std::shared_ptr<const PeerScript> script, std::shared_ptr<CallLog> log) {
    using namespace zuv::observer;
    return rpc::MethodTable{
        {"/zuv.observer.ObserverService/WaitForService",
         rpc::unary<ServiceRequest, ReadyResponse>([script, log](ServiceRequest req) -> Out<ReadyResponse> {
             log->add("WaitForService " + req.service_name());
             if (script->wait_refusal) co_return std::unexpected(*script->wait_refusal);
             ReadyResponse r;
             r.set_ready(script->ready_flag);
             co_return r;
         })},
        {"/zuv.observer.ObserverService/NotifyReady",
         rpc::unary<NotifyRequest, Empty>([script, log](NotifyRequest req) -> Out<Empty> {
             log->add("NotifyReady " + req.service_name());
             if (script->notify_ready_refusal) co_return std::unexpected(*script->notify_ready_refusal);
             co_return Empty{};
         })},
        {"/zuv.observer.ObserverService/NotifyFailed",
         rpc::unary<FailedRequest, Empty>([log](FailedRequest req) -> Out<Empty> {
             log->add("NotifyFailed " + req.service_name());
             co_return Empty{};
         })},
    };
}

// The two config getters ignore their request and log only the method name; SelectConfigByDrone
// also logs the drone name it was given.
inline rpc::MethodTable config_methods(std::shared_ptr<const PeerScript> script, std::shared_ptr<CallLog> log) {
    using namespace zuv::config;
    return rpc::MethodTable{
        {"/zuv.config.ConfigService/GetMSPConfig",
         rpc::unary<GetConfigRequest, MspConfig>([script, log](GetConfigRequest) -> Out<MspConfig> {
             log->add("GetMSPConfig");
             if (script->msp_config_refusal) co_return std::unexpected(*script->msp_config_refusal);
             co_return script->msp_config;
         })},
        {"/zuv.config.ConfigService/GetGpioConfig",
         rpc::unary<GetConfigRequest, GpioConfig>([script, log](GetConfigRequest) -> Out<GpioConfig> {
             log->add("GetGpioConfig");
             co_return script->gpio_config;
         })},
        {"/zuv.config.ConfigService/SelectConfigByDrone",
         rpc::unary<SelectedDroneRequest, Empty>([script, log](SelectedDroneRequest req) -> Out<Empty> {
             log->add("SelectConfigByDrone " + req.name());
             if (script->select_refusal) co_return std::unexpected(*script->select_refusal);
             co_return Empty{};
         })},
    };
}

// The scripted observer, and the configuration service if asked, on free loopback ports of
// `executor`, and the addresses of the service under test leading to them.
struct ScriptedPeers {
    // Handlers see this same object through a pointer-to-const, so script changes made after start
    // are what later calls answer with.
    std::shared_ptr<PeerScript> script = std::make_shared<PeerScript>();
    std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
    // Starts from the default addresses; start replaces only the entries of the servers it brings
    // up.
    core::ServiceAddrs addrs = core::default_service_addresses();
    std::optional<rpc::Server> observer;
    std::optional<rpc::Server> config;

    // The error of a server that cannot start.
    core::Result<void> start(const boost::asio::any_io_executor& executor, bool with_config = false) {
        auto o = rpc::Server::start(executor, core::loopback6(0), observer_methods(script, calls));
        if (!o) return std::unexpected(o.error());
        addrs.observer = o->local_endpoint();
        observer.emplace(std::move(*o));
        if (!with_config) return {};
        auto c = rpc::Server::start(executor, core::loopback6(0), config_methods(script, calls));
        if (!c) return std::unexpected(c.error());
        addrs.config = c->local_endpoint();
        config.emplace(std::move(*c));
        return {};
    }
};

}  // namespace zuv::msp::testing
