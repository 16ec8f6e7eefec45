#include "proto/accessors.hpp"

namespace zuv::proto::accessors {

const MessageEntry* find(const std::type_info& type) {
    // Looked up once per message type, when its plan is built.
    for (const MessageEntry& m : generated()) {
        if (*m.type == type) return &m;
    }
    return nullptr;
}

}  // namespace zuv::proto::accessors
