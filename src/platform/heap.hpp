#pragma once
// The memory the allocator holds for the process. After a burst of large
// requests it keeps freed memory for reuse, scattered over its per-thread
// pools, long after the burst is over; a program that runs for weeks on a
// person's PC gives it back.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace orvel::platform {

// Hands the free memory the allocator keeps back to the system, the large
// blocks kept for reuse included. Takes a few milliseconds with a large heap:
// call it off the event loop.
void release_free_memory();

// Lets the large buffers that a file going between PCs passes through
// (pieces of a few MiB, made and freed hundreds of times a second) be used
// again for the next piece, instead of being handed back to the system and
// taken again page by page: from now on they come from the process's
// LargeBlocks, in a program linked with the allocator hook
// (orvel_link_allocator). What it keeps goes back with release_free_memory.
// The small records made in a LastingBlocksScope come from the process's
// LastingBlocks from then on too. Called once at start, before any thread.
void keep_large_buffers_for_reuse();

// Requests of this size and more are served from the process's LargeBlocks
// by the allocator hook. Below it, blocks are many (socket buffers of 64 KiB,
// the strings of a JSON body), and the allocator's per-thread pools serve
// them without a lock; at 64 pages and more, the one lock of LargeBlocks costs
// little beside touching the block, and the pieces of an upload (1 MiB) and
// their batches are well above it.
inline constexpr std::size_t k_large_block = 256 * 1024;

// An address range reserved up front: address space only, no memory, until
// its owner makes pages of it usable.
class ReservedRange {
public:
    constexpr explicit ReservedRange(std::size_t bytes) : m_bytes(bytes) {}

    // Until then, and if the system refuses it, base() is nullptr.
    bool reserve();
    char* base() const { return m_base.load(std::memory_order_acquire); }
    std::size_t bytes() const { return m_bytes; }
    bool contains(const void* p) const {
        const char* start = base();
        const char* c = static_cast<const char*>(p);
        return start != nullptr && c >= start && c < start + m_bytes;
    }

private:
    const std::size_t m_bytes;
    std::atomic<char*> m_base{nullptr};
};

// Blocks of memory in slots of an address range reserved up front, each slot
// as large as the largest block, so that one comparison tells a block of ours
// from the allocator's. A freed block keeps its pages for the next one, up to
// `kept_bound` bytes in all; past that, and on release_free(), the pages of
// the blocks freed longest ago go back to the system. Blocks are page-aligned.
// Thread-safe: large blocks are few, so one lock serves them all.
class LargeBlocks {
public:
    static constexpr std::size_t k_max_slots = 256;

    // `slot_size` is a multiple of the page size.
    constexpr LargeBlocks(std::size_t slot_size, std::size_t slots, std::size_t kept_bound)
        : m_slot_size(slot_size),
          m_slots(slots < k_max_slots ? slots : k_max_slots),
          m_kept_bound(kept_bound),
          m_range(slot_size * m_slots) {}

    // Reserves the address range; until then, and if the system refuses it,
    // allocate() gives nothing. Called once, before the blocks are shared.
    bool reserve() { return m_range.reserve(); }

    // A block of at least `bytes`, or nullptr: larger than a slot, or every
    // slot taken, or the system out of memory.
    void* allocate(std::size_t bytes);
    // `block` is one allocate() gave (owns() says so).
    void deallocate(void* block);
    bool owns(const void* p) const { return m_range.contains(p); }

    // Hands every free block's pages back.
    void release_free();
    // Bytes held by free blocks for reuse.
    std::size_t kept_bytes() const;

private:
    // A free slot with resident pages is kept for reuse; one that is
    // leaving is having its pages handed back.
    enum class State : std::uint8_t { free, in_use, leaving };
    struct Slot {
        std::size_t mapped = 0;    // bytes from its start that may be touched
        std::size_t resident = 0;  // bytes from its start that may hold pages
        std::uint64_t freed = 0;   // when it was last freed, in frees counted
        State state = State::free;
    };

    char* slot_start(std::size_t i) const { return m_range.base() + i * m_slot_size; }
    std::size_t take_slot(std::size_t bytes);
    std::size_t oldest_kept() const;
    void hand_back(const std::size_t* slots, std::size_t count);

    const std::size_t m_slot_size;
    const std::size_t m_slots;
    const std::size_t m_kept_bound;
    ReservedRange m_range;
    mutable std::mutex m_lock;
    std::size_t m_kept = 0;
    std::uint64_t m_frees = 0;
    std::array<Slot, k_max_slots> m_slot{};
};

// The blocks that the program's allocator hook takes large requests from.
LargeBlocks& process_large_blocks();

// Small blocks side by side in an address range reserved up front, for
// records that their maker keeps as long as the program runs and reuses: the
// event loop makes its record of a socket when more sockets are open at once
// than ever before, and keeps it in a free list once the socket closes. Made
// among the short-lived blocks of a burst of connections, each record stayed
// alone on a page of otherwise free memory, which the allocator can't hand
// back while anything on it is in use: after a burst of 4,000 refused
// connections some 3,500 records of 168 bytes held 10 MiB. Here they fill
// their pages. Pages are made usable as blocks are first needed and kept.
// Thread-safe; blocks are 64-byte aligned.
class LastingBlocks {
public:
    static constexpr std::size_t k_block = 192;

    // `range` is a multiple of the page size.
    constexpr explicit LastingBlocks(std::size_t range) : m_range(range) {}

    // As LargeBlocks::reserve().
    bool reserve() { return m_range.reserve(); }
    // A block of k_block bytes for `bytes`, or nullptr: more than a block,
    // the range full, or the system out of memory.
    void* allocate(std::size_t bytes);
    // `block` is one allocate() gave (owns() says so).
    void deallocate(void* block);
    bool owns(const void* p) const { return m_range.contains(p); }
    // Bytes of the range made usable so far.
    std::size_t usable_bytes() const;

private:
    ReservedRange m_range;
    mutable std::mutex m_lock;
    std::size_t m_handed = 0;   // bytes from the start handed out at least once
    std::size_t m_usable = 0;   // bytes from the start that may be touched
    void* m_free = nullptr;     // freed blocks, each holding the next
};

// The blocks that the program's allocator hook takes the small requests of a
// LastingBlocksScope from.
LastingBlocks& process_lasting_blocks();

namespace detail {
extern thread_local constinit unsigned t_lasting_scopes;
}  // namespace detail

// While one is alive, the small blocks this thread asks operator new for come
// from the process's LastingBlocks, in a program linked with the allocator
// hook. Held only around a call that makes records kept for good, never
// around a co_await.
class LastingBlocksScope {
public:
    LastingBlocksScope() { ++detail::t_lasting_scopes; }
    ~LastingBlocksScope() { --detail::t_lasting_scopes; }
    LastingBlocksScope(const LastingBlocksScope&) = delete;
    LastingBlocksScope& operator=(const LastingBlocksScope&) = delete;
};

inline bool lasting_blocks_wanted() { return detail::t_lasting_scopes != 0; }

}  // namespace orvel::platform
