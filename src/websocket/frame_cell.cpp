#include "websocket/frame_cell.hpp"

#include <cstdio>
#include <cstdlib>

namespace zuv::websocket {

// A split reference count. The slot's word packs the current node's address (low 48 bits) with an
// outer count (high 16 bits): the slot's own reference plus one per reader that has entered the
// node. A reader enters with one fetch_add, copies the node's frame handle, and leaves by taking
// its count back off the word, or, when the node has been swapped out meanwhile, off the node's
// inner count, into which the writer moved the outer count at the swap. Whoever brings the inner
// count to zero deletes the node. No step waits for another thread, and every access to a node
// happens while a count protects it.
namespace {

constexpr std::uint64_t kPointerBits = 48;
constexpr std::uint64_t kPointerMask = (std::uint64_t{1} << kPointerBits) - 1;
constexpr std::uint64_t kOneReader = std::uint64_t{1} << kPointerBits;

struct Node {
    explicit Node(Frame f) : frame(std::make_shared<const Frame>(std::move(f))) {}
    std::atomic<std::int64_t> inner{0};
    const std::shared_ptr<const Frame> frame;
};

Node* node_of(std::uint64_t word) { return reinterpret_cast<Node*>(word & kPointerMask); }
std::int64_t outer_of(std::uint64_t word) { return static_cast<std::int64_t>(word >> kPointerBits); }

std::uint64_t pack(Node* node) {
    const auto address = reinterpret_cast<std::uint64_t>(node);
    if ((address & ~kPointerMask) != 0) {
        std::fputs("frame cell: a heap address above 48 bits\n", stderr);
        std::abort();
    }
    return address | kOneReader;  // the slot's own reference
}

}  // namespace

struct FrameCell::Slot {
    std::atomic<std::uint64_t> word{0};

    ~Slot() {
        // The last handle is gone, so no reader is inside: only the slot's reference is left.
        delete node_of(word.load(std::memory_order_acquire));
    }

    void store(Frame frame) {
        const std::uint64_t old = word.exchange(pack(new Node(std::move(frame))), std::memory_order_acq_rel);
        Node* node = node_of(old);
        if (node == nullptr) return;
        // The readers still inside move to the inner count; the slot's own reference ends.
        const std::int64_t moved = outer_of(old) - 1;
        if (node->inner.fetch_add(moved, std::memory_order_acq_rel) == -moved) delete node;
    }

    std::shared_ptr<const Frame> load() {
        const std::uint64_t entered = word.fetch_add(kOneReader, std::memory_order_acq_rel) + kOneReader;
        Node* node = node_of(entered);
        std::shared_ptr<const Frame> snapshot = node != nullptr ? node->frame : nullptr;
        std::uint64_t current = entered;
        while (node_of(current) == node) {
            if (word.compare_exchange_weak(current, current - kOneReader, std::memory_order_acq_rel,
                                           std::memory_order_relaxed))
                return snapshot;
        }
        // Swapped out while inside: this reader's count is now in the node's inner count.
        if (node != nullptr && node->inner.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node;
        return snapshot;
    }
};

FrameCell::FrameCell() : slot_(std::make_shared<Slot>()) {}

void FrameCell::store(Frame frame) const { slot_->store(std::move(frame)); }

std::shared_ptr<const Frame> FrameCell::load() const { return slot_->load(); }

}  // namespace zuv::websocket
