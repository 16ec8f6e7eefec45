// The ESP32 board's side of the pin link: a script of SetPin and GetPin calls through
// GpioGrpcService, each answered with bytes from the input (a reply cut short, split across two
// writes, followed by stray bytes, or followed by the board closing). Besides the sanitizers'
// checks: every request reaches the board as its 4 bytes; every call's outcome is the one its
// own reply decides (status, value, "early eof"), so bytes left over from one exchange are never
// taken as another's answer; and after the board has closed, every exchange fails (the link's one
// reconnection goes to an address that cannot be used) without the board hearing anything more.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/in_process.hpp"
#include "gpio/grpc_service.hpp"
#include "gpio/methods.hpp"
#include "gpio/transport/link.hpp"

namespace {

namespace asio = boost::asio;
using zuv::rpc::Code;

// One call and the board's answer to it.
struct Step {
    std::string pin;        // "32", "26", "27", or one the table lacks
    bool set = false;
    std::uint32_t value = 0;  // SetPin's value, maybe past u16
    std::vector<std::uint8_t> reply;
    bool split = false;       // the reply in two writes
    bool close_after = false; // the board closes after its reply (always when it is short)
};

constexpr std::size_t kMaxSteps = 32;
constexpr std::array<const char*, 4> kPins{"32", "26", "27", "33"};

std::vector<Step> parse(const std::uint8_t* data, std::size_t size) {
    std::vector<Step> steps;
    std::size_t at = 0;
    while (at + 4 <= size && steps.size() < kMaxSteps) {
        const std::uint8_t flags = data[at];
        Step s;
        s.pin = kPins[flags & 3];
        s.set = (flags & 4) != 0;
        s.value = static_cast<std::uint32_t>(data[at + 1] | (data[at + 2] << 8));
        if ((flags & 8) != 0) s.value += 0x10000;
        s.split = (flags & 16) != 0;
        const std::size_t n = data[at + 3] % 8;
        at += 4;
        const std::size_t take = std::min(n, size - at);
        s.reply.assign(data + at, data + at + take);
        at += take;
        s.close_after = (flags & 32) != 0 || s.reply.size() < zuv::gpio::transport::kReplySize;
        steps.push_back(std::move(s));
    }
    return steps;
}

bool reaches_board(const Step& s) {
    return zuv::gpio::pin_index(s.pin) && !(s.set && s.value > 0xFFFF);
}

// The board: reads each request that reaches it, checks its bytes, answers with the script.
asio::awaitable<void> board(asio::local::stream_protocol::socket& socket, const std::vector<Step>& steps) {
    for (const auto& s : steps) {
        if (!reaches_board(s)) continue;
        std::array<std::uint8_t, zuv::gpio::transport::kRequestSize> got{};
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
        if (ec) std::abort();  // the link owes this request
        const zuv::gpio::transport::Request expected{
            s.set ? zuv::gpio::transport::Op::write : zuv::gpio::transport::Op::read, *zuv::gpio::pin_index(s.pin),
            static_cast<std::uint16_t>(s.set ? s.value : 0)};
        if (got != zuv::gpio::transport::encode(expected)) std::abort();
        const std::size_t first = s.split ? s.reply.size() / 2 : s.reply.size();
        auto [ec1, n1] = co_await asio::async_write(socket, asio::buffer(s.reply.data(), first), asio::as_tuple(asio::use_awaitable));
        if (ec1) std::abort();
        if (s.split) {
            co_await asio::post(socket.get_executor(), asio::use_awaitable);
            auto [ec2, n2] = co_await asio::async_write(socket, asio::buffer(s.reply.data() + first, s.reply.size() - first),
                                                        asio::as_tuple(asio::use_awaitable));
            if (ec2) std::abort();
        }
        if (s.close_after) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
}

std::string failure(const Step& s, std::string_view cause) {
    return fmt::format("{} GPIO pin: {}", s.set ? "ошибка записи в" : "ошибка чтения", cause);
}

// The service's calls, each outcome checked against what its own reply decides.
asio::awaitable<void> calls(std::shared_ptr<zuv::gpio::GpioGrpcService> service, const std::vector<Step>& steps) {
    bool closed = false;
    for (const auto& s : steps) {
        zuv::gpio::Answer answer = [&] {
            if (s.set) {
                zuv::gpio::SetPinRequest request;
                request.set_pin(s.pin);
                request.set_value(s.value);
                return service->SetPin(std::move(request));
            }
            zuv::gpio::GetPinRequest request;
            request.set_pin(s.pin);
            return service->GetPin(std::move(request));
        }();
        const auto got = co_await std::move(answer);
        const auto index = zuv::gpio::pin_index(s.pin);
        if (!index) {
            if (got || got.error().code != Code::InvalidArgument || got.error().message != "Invalid pin: " + s.pin) std::abort();
            continue;
        }
        if (s.set && s.value > 0xFFFF) {
            if (got || got.error().code != Code::Internal || !got.error().message.starts_with("Error in casting u32 to u16"))
                std::abort();
            continue;
        }
        if (closed) {
            if (got || got.error().code != Code::Internal || got.error().message != failure(s, "invalid socket address"))
                std::abort();
            continue;
        }
        if (s.reply.size() < zuv::gpio::transport::kReplySize) {
            if (got || got.error().message != failure(s, "early eof")) std::abort();
        } else if (s.reply[0] != 0) {
            const auto cause = s.set ? fmt::format("ESP32 error for set pin {}", *index) : fmt::format("ESP32 error for pin {}", *index);
            if (got || got.error().code != Code::Internal || got.error().message != failure(s, cause)) std::abort();
        } else {
            const std::uint32_t value = s.set ? s.value : static_cast<std::uint32_t>(s.reply[1] | (s.reply[2] << 8));
            if (!got || !got->success() || got->value() != value) std::abort();
        }
        closed = closed || s.close_after;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto steps = parse(data, size);
    asio::io_context io;
    {
        auto pair = zuv::fuzz::socket_pair(io.get_executor(), io.get_executor());
        // An address that fails at once: a reconnection never leaves the process.
        auto link = std::make_shared<zuv::gpio::transport::Link>(std::move(pair.near), "no address");
        auto service = std::make_shared<zuv::gpio::GpioGrpcService>(link);
        asio::co_spawn(io, board(pair.far, steps), asio::detached);
        asio::co_spawn(io, calls(service, steps), asio::detached);
        zuv::fuzz::run_to_completion(io, std::chrono::seconds(5));
    }
    return 0;
}
