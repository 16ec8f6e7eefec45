#pragma once
// Handing freed memory back to the system after a client made the gateway hold large replies.
// glibc returns freed memory only from the top of a heap, and after a large block is freed it
// takes blocks of that size from its heaps rather than from mappings of their own, so the
// megabytes such a client made the gateway hold would stay resident after it left.

#include <cstddef>

namespace zuv::gateway {

// A reply from this size on leaves its memory resident once freed (see above).
inline constexpr std::size_t kLargeReply = 1024 * 1024;

// malloc_trim on a thread of its own: handing hundreds of megabytes back takes tens of
// milliseconds, which a runtime thread must not spend. One runs at a time; a request that comes
// while one runs makes it run once more. From any thread.
void give_back_freed_memory();

}  // namespace zuv::gateway
