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
    FrameCell();

    // Copies are handles on the same slot; the slot goes with the last of them.
    FrameCell(const FrameCell&) = default;
    FrameCell& operator=(const FrameCell&) = default;

    // Publishes `frame` in one atomic exchange; the replaced frame lives on in the snapshots that
    // still hold it. Never waits for a reader.
    void store(Frame frame) const;

    // A snapshot: the current frame kept alive while held, or null before the first store.
    // Lock-free: never waits for the writer or other readers.
    [[nodiscard]] std::shared_ptr<const Frame> load() const;

    struct Slot;

private:
    std::shared_ptr<Slot> slot_;
};

}  // namespace zuv::websocket
