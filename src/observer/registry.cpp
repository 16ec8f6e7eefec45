#include "observer/registry.hpp"

#include <algorithm>
#include <utility>

namespace zuv::observer {

namespace {

bool failed_or_disabled(ServiceStatus s) { return s == ServiceStatus::Failed || s == ServiceStatus::Disabled; }

}  // namespace

Registry::Registry()
    : channels_([]<std::size_t... I>(std::index_sequence<I...>) {
          auto channel = [] {
              auto [tx, rx] = core::make_watch(ServiceStatus::Blocked);
              return Channel{std::move(tx), std::move(rx)};
          };
          return std::array<Channel, kServiceCount>{((void)I, channel())...};
      }(std::make_index_sequence<kServiceCount>{})) {}

void Registry::publish(ServiceId id, ServiceStatus status) {
    state_.statuses[index_of(id)] = status;
    channels_[index_of(id)].tx.send(status);
}

bool Registry::dependency_satisfied(ServiceId dep) const {
    const auto s = state_.status(dep);
    if (s == ServiceStatus::Running || s == ServiceStatus::Disabled) return true;
    // Once the drone is known, a dependency it rules out holds nobody up.
    return state_.capabilities && !capability_allows(state_.capabilities, dep);
}

// One pass in row order. A status set here is Ready, which satisfies no dependency, so a
// promotion never enables another in the same pass and the row order does not matter.
void Registry::promote_ready() {
    for (const auto& spec : service_specs()) {
        if (state_.status(spec.id) != ServiceStatus::Blocked) continue;
        if (!std::ranges::all_of(spec.deps, [&](ServiceId d) { return dependency_satisfied(d); })) continue;
        if (spec.needs_drone && !state_.drone_selected) continue;
        if (!capability_allows(state_.capabilities, spec.id)) continue;
        publish(spec.id, ServiceStatus::Ready);
    }
}

// Depth-first in row order; a service already Failed is passed over, so each fails at most once.
// A Disabled service is neither failed nor spread through.
void Registry::fail_dependents(ServiceId failed) {
    for (const auto& spec : service_specs()) {
        if (failed_or_disabled(state_.status(spec.id))) continue;
        if (std::ranges::find(spec.deps, failed) == spec.deps.end()) continue;
        publish(spec.id, ServiceStatus::Failed);
        fail_dependents(spec.id);
    }
}

void Registry::promote_initial() {
    std::unique_lock lock(mutex_);
    promote_ready();
}

bool Registry::mark_starting(ServiceId id) {
    std::unique_lock lock(mutex_);
    if (state_.status(id) != ServiceStatus::Ready) return false;
    publish(id, ServiceStatus::Starting);
    return true;
}

ServiceStatus Registry::mark_running(ServiceId id) {
    std::unique_lock lock(mutex_);
    const auto before = state_.status(id);
    if (before == ServiceStatus::Starting) {
        publish(id, ServiceStatus::Running);
        promote_ready();
    }
    return before;
}

void Registry::mark_failed(ServiceId id) {
    std::unique_lock lock(mutex_);
    publish(id, ServiceStatus::Failed);
    if (spec_of(id).critical) {
        for (const auto& spec : service_specs()) {
            if (!failed_or_disabled(state_.status(spec.id))) publish(spec.id, ServiceStatus::Failed);
        }
    } else {
        fail_dependents(id);
    }
}

void Registry::select_drone(const std::string& board) {
    auto caps = capabilities_for_board(board);
    std::unique_lock lock(mutex_);
    state_.drone_selected = true;
    state_.selected_board = board;
    state_.capabilities = std::move(caps);
    // Promotion first: a dependency about to be disabled already counts as satisfied through its
    // missing capability. Services past Blocked keep their status; nothing is re-enabled.
    promote_ready();
    for (const auto& spec : service_specs()) {
        if (state_.status(spec.id) == ServiceStatus::Blocked && !capability_allows(state_.capabilities, spec.id)) {
            publish(spec.id, ServiceStatus::Disabled);
        }
    }
}

ObserverState Registry::snapshot() const {
    std::shared_lock lock(mutex_);
    return state_;
}

ServiceStatus Registry::status(ServiceId id) const {
    std::shared_lock lock(mutex_);
    return state_.status(id);
}

std::optional<Capabilities> Registry::capabilities() const {
    std::shared_lock lock(mutex_);
    return state_.capabilities;
}

}  // namespace zuv::observer
