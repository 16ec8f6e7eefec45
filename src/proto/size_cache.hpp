#pragma once
// Lengths computed by the encoder's sizing pass (nested bodies, packed runs), kept in the order
// the writing pass needs them, so every length is computed once.

#include <cstddef>
#include <vector>

namespace zuv::proto::detail {

class SizeCache {
public:
    std::size_t reserve() {
        if (count_ < kInline) return count_++;
        if (heap_.size() < count_ + 1 - kInline) heap_.resize(count_ + 1 - kInline);
        return count_++;
    }
    void set(std::size_t slot, std::size_t value) { at(slot) = value; }
    std::size_t next() { return at(cursor_++); }

private:
    static constexpr std::size_t kInline = 32;
    std::size_t& at(std::size_t i) { return i < kInline ? inline_[i] : heap_[i - kInline]; }

    std::size_t inline_[kInline];
    std::vector<std::size_t> heap_;
    std::size_t count_ = 0;
    std::size_t cursor_ = 0;
};

}  // namespace zuv::proto::detail
