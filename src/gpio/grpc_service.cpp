/*
 * Serves SetPin and GetPin by checking the pin name against the table, waiting for a turn on the
 * shared ESP32 link, and then running one write or read exchange on it. The pin is checked before
 * any wait, so a bad name never queues. Every failure becomes a status, and a success always
 * carries `success` true. `method_table` wraps both methods as unary handlers that capture the
 * service's shared pointer, which keeps the service alive as long as the table entries.
 */
#include "gpio/grpc_service.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <limits>

#include "gpio/methods.hpp"
#include "rpc/unary.hpp"

namespace zuv::gpio {

namespace asio = boost::asio;
using rpc::Code;

namespace {

rpc::Status invalid_pin(const std::string& pin) { return {Code::InvalidArgument, fmt::format("Invalid pin: {}", pin)}; }

rpc::Status abandoned() { return {Code::Cancelled, "call abandoned while waiting for the ESP32 link"}; }

PinResponse succeeded(std::uint32_t value) {
    PinResponse reply;
    reply.set_success(true);
    reply.set_value(value);
    return reply;
}

// Once a call holds the link, its exchange runs to its end even if the caller goes away: a
// request left half-answered would leave the connection to be closed and opened again.
auto run_to_the_end() {
    // The filter maps every cancellation type to none, so once this runs, later awaits in the
    // calling coroutine see no cancellation from the caller.
    return asio::this_coro::reset_cancellation_state([](asio::cancellation_type) { return asio::cancellation_type::none; });
}

}  // namespace

Answer GpioGrpcService::SetPin(SetPinRequest request) const {
    const auto index = pin_index(request.pin());
    // An unknown name such as "33" fails here, before the call joins the queue for the link.
    if (!index) co_return std::unexpected(invalid_pin(request.pin()));
    // Copying the shared pointer keeps the link alive for the whole coroutine, across each
    // suspension.
    const auto link = esp32_;
    auto turn = co_await link->take_turn();
    // A failed turn means the wait was cancelled, and no turn is held.
    if (!turn) co_return std::unexpected(abandoned());
    // For example, 70000 fails with Internal, while 65535 passes and is sent as is.
    if (request.value() > std::numeric_limits<std::uint16_t>::max()) {
        co_return std::unexpected(rpc::Status(
            Code::Internal, "Error in casting u32 to u16: out of range integral type conversion attempted"));
    }
    // From here on the turn is held until the exchange ends, even if the client has gone.
    co_await run_to_the_end();
    auto written = co_await link->write_pin(*index, static_cast<std::uint16_t>(request.value()));
    if (!written) {
        co_return std::unexpected(
            rpc::Status(Code::Internal, fmt::format("ошибка записи в GPIO pin: {}", written.error().display())));
    }
    // The reply echoes the requested value; it is not read back from the board.
    co_return succeeded(request.value());
}

Answer GpioGrpcService::GetPin(GetPinRequest request) const {
    const auto index = pin_index(request.pin());
    if (!index) co_return std::unexpected(invalid_pin(request.pin()));
    const auto link = esp32_;
    auto turn = co_await link->take_turn();
    if (!turn) co_return std::unexpected(abandoned());
    co_await run_to_the_end();
    auto value = co_await link->read_pin(*index);
    if (!value) {
        co_return std::unexpected(
            rpc::Status(Code::Internal, fmt::format("ошибка чтения GPIO pin: {}", value.error().display())));
    }
    co_return succeeded(*value);
}

rpc::MethodTable method_table(std::shared_ptr<GpioGrpcService> service) {
    return rpc::MethodTable{
        {std::string(kSetPin),
         rpc::unary<SetPinRequest, PinResponse>([service](SetPinRequest req) { return service->SetPin(std::move(req)); })},
        {std::string(kGetPin),
         rpc::unary<GetPinRequest, PinResponse>([service](GetPinRequest req) { return service->GetPin(std::move(req)); })},
    };
}

}  // namespace zuv::gpio
