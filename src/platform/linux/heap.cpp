#include "platform/heap.hpp"

#include <malloc.h>

namespace orvel::platform {

void release_free_memory() { ::malloc_trim(0); }

void keep_large_buffers_for_reuse() {
    // Blocks up to this size come from the heap rather than a mapping of
    // their own, which would be unmapped again as soon as it is freed.
    constexpr int k_mapped_from = 8 * 1024 * 1024;
    // Free memory at the heap's end stays for reuse up to this much.
    constexpr int k_kept_free = 64 * 1024 * 1024;
    ::mallopt(M_MMAP_THRESHOLD, k_mapped_from);
    ::mallopt(M_TRIM_THRESHOLD, k_kept_free);
    // One pool for every thread. The free memory at the end of a thread's own
    // pool is handed back only as a later free in that pool passes the line
    // above, never by release_free_memory; after a burst of uploads each
    // thread that touched one kept its last few MiB for good (some 100 MB in
    // all). Small blocks still come from each thread's own cache.
    ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace orvel::platform
