/*
 * Serves a gRPC unary method table for the nav or vision method list, with every handler
 * forwarding to State::answer through a weak pointer. answer records the call and runs the report
 * callback, then applies the method's script: delay first, then status, then reply, else a canned
 * encoded reply. The public methods read or edit State under its one mutex. The condition variable
 * wakes wait_for_calls and wait_for_cancelled whenever a call is recorded or a delay is cut short.
 * image_of_encoded_size pads an ImageData's data field to reach a requested encoded length.
 */
#include "standins/standin.hpp"

#include "proto/codec.hpp"

#include "nav.pb.h"
#include "vis.pb.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <functional>

namespace zuv::standins {

namespace asio = boost::asio;

namespace {

constexpr std::string_view nav_methods[] = {"CommandTakeoff", "CommandLand",     "CommandMove",      "CommandVelocity",
                                            "CommandAltitude", "CommandYaw", "GetCurrentCommand"};
constexpr std::string_view vision_methods[] = {"GetImage", "GetArucos", "GetQRCodes", "GetBlobs",
                                               "GetCameraParameters"};

// Every method other than GetCurrentCommand gets the same NavStatusResponse "accepted".
std::string plausible_nav(std::string_view method) {
    if (method == "GetCurrentCommand") {
        nav::CurrentCommandResponse r;
        r.set_command("hover");
        return proto::encode(r);
    }
    nav::NavStatusResponse r;
    r.set_status("accepted");
    return proto::encode(r);
}

// Any name not matched below, GetCameraParameters included, gets the camera parameters.
std::string plausible_vision(std::string_view method) {
    if (method == "GetImage") {
        vis::ImageData r;
        r.set_height(2);
        r.set_width(2);
        r.set_data(std::string("\x00\x7f\x80\xff", 4));
        return proto::encode(r);
    }
    if (method == "GetArucos") {
        vis::ArucoData r;
        auto* m = r.add_markers();
        m->set_id(7);
        for (int i = 0; i < 4; ++i) {
            auto* c = m->add_corners();
            // i from 0 to 3 gives (10,10), (30,10), (10,30), (30,30): a square whose middle is the
            // center set below.
            c->set_x(10.0f + static_cast<float>(i % 2) * 20.0f);
            c->set_y(10.0f + static_cast<float>(i / 2) * 20.0f);
        }
        m->mutable_center()->set_x(20.0f);
        m->mutable_center()->set_y(20.0f);
        m->set_size(0.1f);
        m->set_dictionary("DICT_4X4_50");
        m->set_timestamp(1000);
        m->set_confidence(0.9f);
        return proto::encode(r);
    }
    if (method == "GetQRCodes") {
        vis::QRCodeData r;
        auto* c = r.add_codes();
        c->set_data("zuv");
        c->set_pos_x(-12);
        c->set_pos_y(34);
        return proto::encode(r);
    }
    if (method == "GetBlobs") {
        vis::BlobData r;
        auto* b = r.add_blobs();
        b->set_id(1);
        b->set_pos_x(5);
        b->set_pos_y(6);
        b->set_size(3.0f);
        auto* p = b->add_contour();
        p->set_x(4);
        p->set_y(5);
        return proto::encode(r);
    }
    vis::CameraParameters r;
    r.set_width(640);
    r.set_height(480);
    r.set_fps(30);
    auto* in = r.mutable_intrinsics();
    in->set_fx(600);
    in->set_fy(600);
    in->set_cx(320);
    in->set_cy(240);
    in->add_distortion(0.5f);
    r.set_brightness(1.0f);
    r.set_contrast(0.5f);
    r.set_saturation(0.25f);
    return proto::encode(r);
}

}  // namespace

struct Standin::State {
    Kind kind;
    std::optional<rpc::Server> server;
    // Guards scripts, received, cancelled, keep and report; mutable so const readers can lock it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // std::less<> lets find take a string_view without building a std::string.
    std::map<std::string, Script, std::less<>> scripts;
    std::vector<Received> received;
    std::size_t cancelled = 0;
    bool keep = true;
    std::function<void(const Received&)> report;

    Script script_for(std::string_view method) {
        std::lock_guard lock(mutex);
        const auto it = scripts.find(method);
        // A copy is returned, so the caller uses it after the lock is released. A method with no
        // script gets no delay, no status and the default reply.
        return it == scripts.end() ? Script{} : it->second;
    }

    asio::awaitable<rpc::RawReply> answer(std::string method, std::string request) {
        // The callback is copied under the lock and invoked after it is released. Running it under
        // the non-recursive mutex would deadlock if it called back into Standin, and would
        // serialise printing across both loop threads.
        std::function<void(const Received&)> report_copy;
        {
            std::lock_guard lock(mutex);
            if (keep) received.push_back(Received{method, request});
            report_copy = report;
        }
        // Wakes wait_for_calls; the notify happens after the lock is released.
        changed.notify_all();
        if (report_copy) report_copy(Received{method, request});
        Script script = script_for(method);
        if (script.delay.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, script.delay);
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            // A failed wait counts as cancellation: the counter rises, waiters wake, and the call
            // ends Cancelled without consulting status or reply.
            if (ec) {
                {
                    std::lock_guard lock(mutex);
                    ++cancelled;
                }
                changed.notify_all();
                co_return std::unexpected(rpc::Status(rpc::Code::Cancelled, "cancelled"));
            }
        }
        // A status wins over a reply when a script has both.
        if (script.status) co_return std::unexpected(*script.status);
        if (script.reply) co_return *script.reply;
        co_return default_reply(kind, method);
    }
};

std::string_view service_name(Kind kind) { return kind == Kind::Nav ? "nav" : "vision"; }
std::string_view service_path(Kind kind) {
    return kind == Kind::Nav ? "zuv.nav.NavigationManager" : "zuv.vis.VisionManager";
}
std::span<const std::string_view> methods(Kind kind) {
    if (kind == Kind::Nav) return nav_methods;
    return vision_methods;
}

std::string default_reply(Kind kind, std::string_view method) {
    return kind == Kind::Nav ? plausible_nav(method) : plausible_vision(method);
}

std::string image_of_encoded_size(std::size_t encoded_size) {
    // height 1 and width 1 (2 bytes each), then the data's tag, length varint and bytes.
    vis::ImageData image;
    image.set_height(1);
    image.set_width(1);
    // 4 covers the height and width fields (tag and value, 1 byte each); 1 is the data field's
    // tag.
    const std::size_t fixed = 4 + 1;
    // Tries each varint length for the data length. For example, 200 gives data 194 at varint 1,
    // which needs 2 bytes, so it does not match. At varint 2 it gives data 193, which needs 2
    // bytes, and 5+2+193 = 200.
    for (std::size_t varint = 1; varint <= 5; ++varint) {
        if (encoded_size < fixed + varint) break;
        const std::size_t data = encoded_size - fixed - varint;
        std::size_t needed = 1;
        for (std::size_t v = data; v >= 0x80; v >>= 7) ++needed;
        if (needed == varint) {
            image.set_data(std::string(data, '\x5a'));
            return proto::encode(image);
        }
    }
    // Reached when encoded_size is below 6 or no varint length agrees with the data length it
    // implies; the image then has no data.
    return proto::encode(image);
}

Standin::Standin(std::shared_ptr<State> state) : state_(std::move(state)) {}
Standin::~Standin() { stop(); }

core::Result<std::shared_ptr<Standin>> Standin::start(asio::any_io_executor executor, Kind kind,
                                                      const asio::ip::tcp::endpoint& address) {
    auto state = std::make_shared<State>();
    state->kind = kind;
    rpc::MethodTable table;
    for (const std::string_view method : methods(kind)) {
        const std::string name(method);
        // A shared pointer here would form a cycle, because State owns the server that owns this
        // handler.
        std::weak_ptr<State> weak = state;
        // For example, "/zuv.nav.NavigationManager/CommandTakeoff".
        table.add(fmt::format("/{}/{}", service_path(kind), name),
                  rpc::raw_unary([weak, name](std::string request) -> asio::awaitable<rpc::RawReply> {
                      auto st = weak.lock();
                      if (!st) co_return std::unexpected(rpc::Status(rpc::Code::Unavailable, "stand-in stopped"));
                      // st keeps State alive until this call finishes, even if the Standin goes
                      // away meanwhile.
                      co_return co_await st->answer(name, std::move(request));
                  }));
    }
    auto server = rpc::Server::start(std::move(executor), address, std::move(table));
    if (!server) return std::unexpected(std::move(server.error()));
    // On failure the State is dropped with the table, and no Standin exists.
    state->server.emplace(std::move(*server));
    return std::shared_ptr<Standin>(new Standin(std::move(state)));
}

void Standin::script(std::string_view method, Script script) {
    std::lock_guard lock(state_->mutex);
    // Replaces any earlier script for the method whole. A --delay then a --status for one method
    // leaves only the status.
    state_->scripts.insert_or_assign(std::string(method), std::move(script));
}

void Standin::reply_with(std::string_view method, const google::protobuf::Message& reply) {
    Script s;
    s.reply = proto::encode(reply);
    script(method, std::move(s));
}

void Standin::clear_scripts() {
    std::lock_guard lock(state_->mutex);
    state_->scripts.clear();
}

std::vector<Received> Standin::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

bool Standin::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // Returns true at once if enough calls are already recorded, and false on timeout. With
    // keep_calls(false) nothing is recorded, so a positive count always times out.
    return state_->changed.wait_for(lock, limit, [&] { return state_->received.size() >= count; });
}

std::size_t Standin::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

bool Standin::wait_for_cancelled(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->cancelled >= count; });
}

asio::ip::tcp::endpoint Standin::local_endpoint() const { return state_->server->local_endpoint(); }

void Standin::stop() {
    // Also reached from the destructor after an explicit stop; a state without a server is
    // skipped.
    if (state_ && state_->server) state_->server->stop();
}

void Standin::keep_calls(bool keep) {
    std::lock_guard lock(state_->mutex);
    // Turning keeping off stops new entries but leaves those already recorded.
    state_->keep = keep;
}

void Standin::on_call(std::function<void(const Received&)> report) {
    std::lock_guard lock(state_->mutex);
    state_->report = std::move(report);
}

}  // namespace zuv::standins
