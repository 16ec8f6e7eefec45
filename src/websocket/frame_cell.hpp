#pragma once
// The bridge's one camera image: the newest JPEG the camera session delivered. The session's reader
// stores, any number of GetFrame calls load, and neither ever waits for the other. The cell is
// never emptied: the last image outlives broken sessions and reconnections.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zuv::websocket {

struct Frame {
    // The whole binary message as received; shared, never copied on the way in.
    std::shared_ptr<const std::string> data;
    std::uint32_t width = 0;   // from the first baseline or progressive start-of-frame, else 0
    std::uint32_t height = 0;
};

class FrameCell {
public:
    FrameCell() : slot_(std::make_shared<Slot>()) {}

    // Copies are handles on the same slot.
    FrameCell(const FrameCell&) = default;
    FrameCell& operator=(const FrameCell&) = default;

    // Publishes `frame` in one atomic exchange; the replaced frame lives on in the snapshots that
    // still hold it.
    void store(Frame frame) const {
        slot_->current.store(std::make_shared<const Frame>(std::move(frame)), std::memory_order_release);
    }

    // A snapshot: the current frame kept alive while held, or null before the first store.
    [[nodiscard]] std::shared_ptr<const Frame> load() const { return slot_->current.load(std::memory_order_acquire); }

private:
    struct Slot {
        std::atomic<std::shared_ptr<const Frame>> current;
    };
    std::shared_ptr<Slot> slot_;
};

}  // namespace zuv::websocket
