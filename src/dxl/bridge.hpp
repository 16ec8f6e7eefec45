#pragma once
// The bus bridge: every register read, register write and ping is one bus transaction through
// the MSP service's passthrough (DxlSendMessage, a 3 ms pause, DxlReadMessage), one at a time
// under the FIFO bus lock.
//
// Once a packet is on its way to the bus, its transaction (and the rest of its write) runs to
// the end in a task of its own that holds the lock. A caller that goes away only stops waiting:
// the next transaction can never read the answer owed to an abandoned one, and a write is never
// left half done.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "dxl/packet.hpp"
#include "rpc/channel.hpp"
#include "rpc/status.hpp"

namespace zuv::dxl {

template <class T>
using Bus = boost::asio::awaitable<std::expected<T, rpc::Status>>;

// One group of consecutive registers to write: the start address and the bytes.
struct RegisterWrite {
    std::uint8_t address;
    Bytes data;
};

class DxlBridge {
public:
    // `msp`: the channel to the MSP service; every transaction uses it.
    DxlBridge(boost::asio::any_io_executor executor, rpc::Channel msp,
              std::chrono::milliseconds pause = std::chrono::milliseconds(3));

    // READ_DATA: all the status packet's parameters, at least `count` of them.
    Bus<Bytes> read_register(std::uint8_t id, std::uint8_t address, std::uint8_t count) const;
    // WRITE_DATA for each group in order, all under one hold of the bus lock, stopping at the
    // first failure. A group too long for one packet is refused before anything is sent.
    Bus<void> write_registers(std::uint8_t id, std::vector<RegisterWrite> groups) const;
    Bus<void> write_register(std::uint8_t id, std::uint8_t address, ByteView data) const;
    // PING: true for a good status packet. An empty answer or a status packet that is damaged
    // (too short, bad header or LEN, bad checksum) is false; an error byte, or a failed
    // passthrough call, is a status: a broken link is not an absent module.
    Bus<bool> ping(std::uint8_t id) const;

    // The raw transaction, for the operations above: the reply bytes (never empty) or a status.
    // After each transaction `verdict` may end the run with a status.
    using Verdict = std::function<std::optional<rpc::Status>(ByteView reply)>;
    Bus<Bytes> transact(std::vector<Bytes> packets, Verdict verdict = {}) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zuv::dxl
