/*
 * Collects outgoing bytes as an ordered list of pieces, each either a range of the owned buffer
 * bytes_ or a pointer into a string kept alive in owners_. buffers() turns the pieces into asio
 * buffers for one gathered write, consume() drops what was written, and clear() resets everything,
 * owners included.
 */
#include "rpc/write_queue.hpp"

namespace zuv::rpc::detail {

namespace {
// Bodies shorter than 4096 bytes are copied by refer().
constexpr std::size_t kReferAtLeast = 4096;
}

void WriteQueue::copy(std::string_view data) {
    if (data.empty()) return;
    // Grows the last piece instead of adding a new one when it is an owned piece ending exactly at
    // the end of bytes_, so consecutive copies form one buffer.
    if (!pieces_.empty() && !pieces_.back().external && pieces_.back().offset + pieces_.back().size == bytes_.size()) {
        pieces_.back().size += data.size();
    } else {
        pieces_.push_back(Piece{nullptr, bytes_.size(), data.size()});
    }
    bytes_.append(data);
    size_ += data.size();
}

void WriteQueue::refer(std::string_view data, std::shared_ptr<const std::string> owner) {
    if (data.size() < kReferAtLeast) {
        copy(data);
        return;
    }
    pieces_.push_back(Piece{data.data(), 0, data.size()});
    // An owner shared by consecutive references is stored once; owners stay until clear() and are
    // not released by consume().
    if (owners_.empty() || owners_.back() != owner) owners_.push_back(std::move(owner));
    size_ += data.size();
}

const std::vector<boost::asio::const_buffer>& WriteQueue::buffers() {
    // Built only now: bytes_ may have moved while it grew.
    buffers_.clear();
    for (const auto& p : pieces_) {
        buffers_.emplace_back(p.external ? p.external : bytes_.data() + p.offset, p.size);
    }
    return buffers_;
}

void WriteQueue::consume(std::size_t n) {
    std::size_t whole = 0;
    // Whole pieces covered by n are dropped, and any remainder shortens the first surviving piece
    // from the front: pieces of 10 and 20 with n = 15 leave one piece of 15. n must not exceed
    // size().
    while (whole < pieces_.size() && n >= pieces_[whole].size) {
        n -= pieces_[whole].size;
        size_ -= pieces_[whole].size;
        ++whole;
    }
    pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(whole));
    if (n > 0) {
        auto& first = pieces_.front();
        if (first.external) {
            first.external += n;
        } else {
            first.offset += n;
        }
        first.size -= n;
        size_ -= n;
    }
}

void WriteQueue::clear() {
    bytes_.clear();
    pieces_.clear();
    owners_.clear();
    buffers_.clear();
    size_ = 0;
}

}  // namespace zuv::rpc::detail
