#pragma once
// The memory the allocator holds for the process. After a burst of large
// requests it keeps freed memory for reuse, scattered over its per-thread
// pools, long after the burst is over; a program that runs for weeks on a
// person's PC gives it back.

namespace orvel::platform {

// Hands the free memory the allocator keeps back to the system. Takes a few
// milliseconds with a large heap: call it off the event loop.
void release_free_memory();

// Lets the allocator keep the large buffers that a file going between PCs
// passes through (pieces of a few MiB, made and freed hundreds of times a
// second) for the next piece, instead of handing each back to the system and
// taking it again page by page. What it keeps goes back with
// release_free_memory. Called once at start, before any thread.
void keep_large_buffers_for_reuse();

}  // namespace orvel::platform
