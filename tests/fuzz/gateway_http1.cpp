// Bytes from a browser or script as one HTTP/1.x connection's input to the gateway
// (gateway_peer.hpp): the real connection code (HTTP/2 preface sniffing, request reading,
// keep-alive and pipelining, 100 Continue, body limits), the router's Host and Origin rules, body
// extraction by the JSON request reader, and the backend call, answered 500 by refusing backends.
// Pipelined requests are answered in turn. Besides the sanitizers' checks: the gateway's output
// is a sequence of well-formed HTTP/1.x answers, each final one carrying the cross-origin headers
// (but the 400 for a head that could not be read, which has no origin to answer).

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/gateway_peer.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The answers must parse one after another to the end of the output (a HEAD answer has a length
// but no body, so output that may hold one is left alone).
void check_answers(std::string_view output) {
    while (!output.empty()) {
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        boost::system::error_code ec;
        const std::size_t used = parser.put(asio::buffer(output.data(), output.size()), ec);
        if (ec || !parser.is_done()) std::abort();
        output.remove_prefix(used);
        const auto& res = parser.get();
        if (res.result_int() == 100 || res.result_int() == 400) continue;
        const auto vary = res.find(http::field::vary);
        if (vary == res.end() || vary->value().find("origin") == std::string_view::npos) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.starts_with(kPreface)) return 0;  // HTTP/2: gateway_h2's ground
    const std::string output = zuv::fuzz::gateway_conversation(input);
    // ZUV_FUZZ_SHOW=1 shows what the gateway answered, when looking into an input.
    if (std::getenv("ZUV_FUZZ_SHOW") != nullptr) std::fwrite(output.data(), 1, output.size(), stderr);
    if (input.find("HEAD") == std::string_view::npos) check_answers(output);
    return 0;
}
