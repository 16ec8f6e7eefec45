#include "gateway/freed_memory.hpp"

#include <malloc.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace zuv::gateway {

void give_back_freed_memory() {
    static std::atomic<bool> wanted{false};
    static std::atomic<bool> running{false};
    wanted.store(true);
    if (running.exchange(true)) return;
    try {
        std::thread([] {
            for (;;) {
                while (wanted.exchange(false)) ::malloc_trim(0);
                running.store(false);
                // A request made after the last trim that still saw this one running is served here.
                if (!wanted.load() || running.exchange(true)) return;
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the memory stays with the process, for a later request to hand back.
        running.store(false);
    }
}

}  // namespace zuv::gateway
