#pragma once
// Servers and channels make a strand per connection and per call on the runtime's executor.
// When they are handed a strand (a service's main task often runs on one), they use the executor
// beneath it, so that connections do not all queue behind the caller's strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zuv::rpc::detail {

inline boost::asio::any_io_executor runtime_executor(const boost::asio::any_io_executor& ex) {
    namespace asio = boost::asio;
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    return ex;
}

}  // namespace zuv::rpc::detail
