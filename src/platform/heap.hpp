#pragma once
// The memory the allocator holds for the process. After a burst of large
// requests it keeps freed memory for reuse, scattered over its per-thread
// pools, long after the burst is over; a program that runs for weeks on a
// person's PC gives it back.

namespace orvel::platform {

// Hands the free memory the allocator keeps back to the system. Takes a few
// milliseconds with a large heap: call it off the event loop.
void release_free_memory();

}  // namespace orvel::platform
