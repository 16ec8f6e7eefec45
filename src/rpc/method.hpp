#pragma once
// What the server routes to: one row per method path, each making the per-call object that
// decodes the request frames and runs the handler. The typed rows (unary<Req, Reply>) are in
// rpc/unary.hpp; raw rows work on the message bytes.

#include "rpc/status.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zuv::rpc {

// The encoded reply message, or the status that ends the call.
using RawReply = std::expected<std::string, Status>;

// One call of a unary method, on the server.
class UnaryCall {
public:
    virtual ~UnaryCall() = default;
    // Decodes one request message. The first is kept for the handler; later ones are decoded and
    // dropped. A failure ends the call with its status.
    virtual std::optional<Status> accept(std::string_view payload) = 0;
    // Runs the handler with the kept request. Called once, after the request body has ended.
    virtual boost::asio::awaitable<RawReply> run() = 0;
};

using Method = std::function<std::unique_ptr<UnaryCall>()>;

struct MethodRow {
    std::string path;  // "/package.Service/Method", matched exactly
    Method method;
};

// The methods a server answers, by exact path. Several services' rows may share one table.
class MethodTable {
public:
    MethodTable() = default;
    MethodTable(std::initializer_list<MethodRow> rows) {
        for (const auto& row : rows) add(row.path, row.method);
    }
    void add(std::string path, Method method) { methods_.insert_or_assign(std::move(path), std::move(method)); }
    [[nodiscard]] const Method* find(std::string_view path) const {
        const auto it = methods_.find(std::string(path));
        return it == methods_.end() ? nullptr : &it->second;
    }
    [[nodiscard]] std::size_t size() const { return methods_.size(); }

private:
    std::unordered_map<std::string, Method> methods_;
};

// A method on raw message bytes: the handler gets the first request message's bytes.
using RawHandler = std::function<boost::asio::awaitable<RawReply>(std::string request)>;
Method raw_unary(RawHandler handler);

}  // namespace zuv::rpc
