/*
 * Runs each bus operation as write, pause and read calls over the MSP passthrough, one run at a
 * time. `transact` queues on the shared FIFO `AsyncMutex`, then hands the held guard and its
 * packets to a detached `hold_bus` task, which runs every transaction and posts a single `Outcome`
 * on a one-slot `Done` channel. The caller only awaits that channel, so cancelling it ends the
 * wait while the spawned task still finishes and releases the lock. `read_register`,
 * `write_registers` and `ping` build packets, call `transact` and turn the reply's status packet
 * into a value or a `Status`.
 */
#include "dxl/bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <string>
#include <utility>

#include "core/async_mutex.hpp"
#include "msp.pb.h"
#include "rpc/unary.hpp"

namespace zuv::dxl {

namespace asio = boost::asio;
using rpc::Code;
using rpc::Status;
using Outcome = std::expected<Bytes, Status>;

// Shared by pointer with each spawned task, so the executor, channel and lock outlive the bridge
// and any caller that leaves mid-run.
struct DxlBridge::State {
    State(asio::any_io_executor ex, rpc::Channel channel, std::chrono::milliseconds p)
        : executor(ex), msp(std::move(channel)), bus_lock(ex), pause(p) {}
    asio::any_io_executor executor;
    rpc::Channel msp;
    core::AsyncMutex bus_lock;
    // Delay between DxlSendMessage and DxlReadMessage; 3 ms unless the constructor is given
    // another.
    std::chrono::milliseconds pause;
};

namespace {

constexpr std::string_view kSendPath = "/zuv.msp.MspService/DxlSendMessage";
constexpr std::string_view kReadPath = "/zuv.msp.MspService/DxlReadMessage";

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

Status dxl_status(const DxlError& error) { return Status(Code::Internal, "DXL: " + error.text()); }

// One transaction: write, pause, read.
asio::awaitable<Outcome> one_transaction(const DxlBridge::State& state, const Bytes& packet) {
    msp::DxlRawMessage message;
    message.set_data(std::string(packet.begin(), packet.end()));
    const auto send_path = std::string(kSendPath);
    const rpc::CallOptions options;
    auto sent = co_await rpc::call<msp::SetDataStatus>(state.msp, send_path, message, options);
    // A failed send skips the pause and the read, so nothing is read for a packet that never went
    // out.
    if (!sent) co_return std::unexpected(Status(Code::Internal, "DXL send: " + sent.error().display()));

    asio::steady_timer pause(state.executor, state.pause);
    // `as_tuple` keeps a failed or aborted timer from throwing; the read follows either way.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));

    const msp::GetDataRequest empty;
    const auto read_path = std::string(kReadPath);
    auto read = co_await rpc::call<msp::DxlRawMessage>(state.msp, read_path, empty, options);
    if (!read) co_return std::unexpected(Status(Code::Internal, "DXL read: " + read.error().display()));
    // An empty reply becomes NotFound rather than Internal; `ping` reads that code as an absent
    // device.
    if (read->data().empty()) co_return std::unexpected(Status(Code::NotFound, "DXL: empty response"));
    co_return Bytes(read->data().begin(), read->data().end());
}

// The transactions of one hold of the bus lock, in a task no caller can cancel.
asio::awaitable<void> hold_bus(std::shared_ptr<DxlBridge::State> state, core::AsyncMutex::Guard guard,
                               std::vector<Bytes> packets, DxlBridge::Verdict verdict, std::shared_ptr<Done> done) {
    // A local, so that a frame destroyed mid-way (the runtime stopping) releases the lock while
    // `state`, which owns it, is still alive.
    std::optional<core::AsyncMutex::Guard> held(std::move(guard));
    // Returned as it stands only when `packets` is empty.
    Outcome outcome = std::unexpected(Status(Code::Internal, "DXL: no transaction"));
    for (const auto& packet : packets) {
        outcome = co_await one_transaction(*state, packet);
        if (!outcome) break;
        // A refusal stops the run: with three write groups and an error status after the second,
        // the third packet is never sent and the refusal is the outcome.
        if (verdict) {
            if (auto refused = verdict(*outcome)) {
                outcome = std::unexpected(std::move(*refused));
                break;
            }
        }
    }
    // The lock goes back before the result is posted, so the next queued caller can start at once.
    held.reset();
    done->try_send(boost::system::error_code{}, std::move(outcome));
}

}  // namespace

DxlBridge::DxlBridge(asio::any_io_executor executor, rpc::Channel msp, std::chrono::milliseconds pause)
    : state_(std::make_shared<State>(executor, std::move(msp), pause)) {}

Bus<Bytes> DxlBridge::transact(std::vector<Bytes> packets, Verdict verdict) const {
    // A copy, so the state stays alive across suspensions even if the bridge is destroyed
    // meanwhile.
    auto state = state_;
    // Cancelled while queued: the caller leaves the queue and nothing is sent.
    auto guard = co_await state->bus_lock.lock();
    // Failing here means nothing was sent and the queue slot is given up.
    if (!guard) co_return std::unexpected(Status(Code::Cancelled, guard.error().message()));

    // Capacity 1, so `try_send` at the end of `hold_bus` succeeds whether or not anyone still
    // waits.
    auto done = std::make_shared<Done>(state->executor, 1);
    asio::co_spawn(state->executor, hold_bus(state, std::move(*guard), std::move(packets), std::move(verdict), done),
                   asio::detached);
    auto [ec, outcome] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    // Set when this caller's wait is cancelled; the transaction itself runs on in `hold_bus`.
    if (ec) co_return std::unexpected(Status(Code::Cancelled, ec.message()));
    co_return std::move(outcome);
}

Bus<Bytes> DxlBridge::read_register(std::uint8_t id, std::uint8_t address, std::uint8_t count) const {
    std::vector<Bytes> packets{read_packet(id, address, count)};
    auto reply = co_await transact(std::move(packets));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto parameters = check_status(*reply);
    if (!parameters) co_return std::unexpected(dxl_status(parameters.error()));
    // Fewer parameters than asked for is an error; extra ones are returned whole.
    if (parameters->size() < count) co_return std::unexpected(Status(Code::Internal, "DXL: size mismatch"));
    co_return Bytes(parameters->begin(), parameters->end());
}

Bus<void> DxlBridge::write_registers(std::uint8_t id, std::vector<RegisterWrite> groups) const {
    std::vector<Bytes> packets;
    for (const auto& group : groups) {
        auto packet = write_packet(id, group.address, group.data);
        if (!packet) co_return std::unexpected(dxl_status(packet.error()));
        packets.push_back(std::move(*packet));
    }
    Verdict verdict = [](ByteView reply) -> std::optional<Status> {
        auto parameters = check_status(reply);
        if (!parameters) return dxl_status(parameters.error());
        return std::nullopt;
    };
    auto done = co_await transact(std::move(packets), std::move(verdict));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::expected<void, Status>{};
}

Bus<void> DxlBridge::write_register(std::uint8_t id, std::uint8_t address, ByteView data) const {
    std::vector<RegisterWrite> groups{RegisterWrite{address, Bytes(data.begin(), data.end())}};
    co_return co_await write_registers(id, std::move(groups));
}

Bus<bool> DxlBridge::ping(std::uint8_t id) const {
    std::vector<Bytes> packets{ping_packet(id)};
    auto reply = co_await transact(std::move(packets));
    if (!reply) {
        // NotFound comes only from an empty read in `one_transaction`; every other failed call
        // stays a status.
        if (reply.error().code == Code::NotFound) co_return false;  // nothing came back
        co_return std::unexpected(std::move(reply.error()));
    }
    auto parameters = check_status(*reply);
    if (parameters) co_return true;
    // Damaged packets count as no module; only an error byte from the device becomes a status.
    if (parameters.error().kind != DxlError::Kind::StatusError) co_return false;
    co_return std::unexpected(
        Status(Code::Internal, fmt::format("DXL устройство вернуло ошибку: {}", parameters.error().status)));
}

}  // namespace zuv::dxl
