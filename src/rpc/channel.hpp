#pragma once
// A client channel to one peer: one HTTP/2 connection shared by every call and every copy of the
// channel. An eager channel is made by one connection attempt; a lazy one connects on its first
// call. Either way, once its connection has failed or closed, the next call connects again.

#include "core/error.hpp"
#include "rpc/channel_settings.hpp"
#include "rpc/method.hpp"
#include "rpc/status.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace zuv::rpc {

namespace detail {
struct ChannelState;
}

class Channel {
public:
    // One connection attempt, no retry and no timeout of its own. A failure is the error
    // "transport error" over the operating system's text.
    static boost::asio::awaitable<core::Result<Channel>> connect(boost::asio::any_io_executor executor,
                                                                 boost::asio::ip::tcp::endpoint endpoint,
                                                                 ChannelSettings settings = {});
    // No network activity until the first call.
    static Channel lazy(boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint endpoint,
                        ChannelSettings settings = {});

    // One unary call on raw message bytes: the reply message's bytes or the call's status.
    // Unknown "Service was not ready: {}" when the channel cannot take the call; Unavailable
    // "transport error" when the peer cannot be reached or the connection breaks.
    [[nodiscard]] boost::asio::awaitable<RawReply> unary(std::string path, std::string request,
                                                         CallOptions options = {}) const;

    [[nodiscard]] const boost::asio::ip::tcp::endpoint& endpoint() const;

private:
    explicit Channel(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace zuv::rpc
