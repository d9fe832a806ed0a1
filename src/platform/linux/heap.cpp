#include "platform/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <type_traits>

namespace orvel::platform {

namespace {

// A slot holds the largest block taken from the blocks; larger ones are the
// allocator's, each a mapping of its own. Uploads pass pieces of 1 MiB and
// batches of up to 8 MiB; a request body read whole is at most 64 MiB.
constexpr std::size_t k_slot_size = 64 * 1024 * 1024;
// Blocks in use at once: eight uploads hold a few each. 16 GiB of address
// space, no memory, until blocks are taken.
constexpr std::size_t k_slots = LargeBlocks::k_max_slots;
// Free blocks kept for reuse: what eight uploads at once free and take again
// between two of their pieces, with room to spare. It all goes back when the
// server releases memory after a large request.
constexpr std::size_t k_kept_bound = 64 * 1024 * 1024;

// The process's one allocator is the owner of these: the hook of operator
// new takes from them before main() and after every other object is gone, so
// they are built at compile time and never destroyed.
constinit LargeBlocks g_large_blocks(k_slot_size, k_slots, k_kept_bound);
static_assert(std::is_trivially_destructible_v<LargeBlocks>);

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

LargeBlocks& process_large_blocks() { return g_large_blocks; }

namespace detail {
thread_local constinit unsigned t_lasting_scopes = 0;
}  // namespace detail

namespace {

// Address space only, no memory, until records are made: room for a record
// of each of some 350,000 sockets, far past the open-file limit.
constexpr std::size_t k_lasting_range = 64 * 1024 * 1024;
// Pages are made usable this many at a time.
constexpr std::size_t k_lasting_step = 64 * 1024;

// Built at compile time and never destroyed, for the same reason as the
// large blocks: the event loops' records go when their loops are destroyed,
// which may be after every other static object.
constinit LastingBlocks g_lasting_blocks(k_lasting_range);
static_assert(std::is_trivially_destructible_v<LastingBlocks>);

}  // namespace

LastingBlocks& process_lasting_blocks() { return g_lasting_blocks; }

void* LastingBlocks::allocate(std::size_t bytes) {
    char* base = m_range.base();
    if (base == nullptr || bytes > k_block) return nullptr;
    std::lock_guard lock(m_lock);
    if (m_free != nullptr) {
        void* block = m_free;
        m_free = *static_cast<void**>(block);
        return block;
    }
    if (m_handed + k_block > m_usable) {
        // Made usable under the lock: it happens once for hundreds of records.
        if (m_usable + k_lasting_step > m_range.bytes() ||
            ::mprotect(base + m_usable, k_lasting_step, PROT_READ | PROT_WRITE) != 0)
            return nullptr;
        m_usable += k_lasting_step;
    }
    void* block = base + m_handed;
    m_handed += k_block;
    return block;
}

void LastingBlocks::deallocate(void* block) {
    std::lock_guard lock(m_lock);
    *static_cast<void**>(block) = m_free;
    m_free = block;
}

std::size_t LastingBlocks::usable_bytes() const {
    std::lock_guard lock(m_lock);
    return m_usable;
}

bool ReservedRange::reserve() {
    // No memory is committed for a range nobody may touch; its owner makes
    // pages usable as they are first needed.
    void* base = ::mmap(nullptr, m_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return false;
    m_base.store(static_cast<char*>(base), std::memory_order_release);
    return true;
}

// The free slot that serves `bytes` with the fewest new pages, marked in use;
// m_slots when every slot is in use. Called with the lock held.
std::size_t LargeBlocks::take_slot(std::size_t bytes) {
    std::size_t fit = m_slots, grown = m_slots, fresh = m_slots, oversized = m_slots;
    for (std::size_t i = 0; i < m_slots; ++i) {
        const Slot& s = m_slot[i];
        if (s.state != State::free) continue;
        if (s.resident == 0) {
            if (fresh == m_slots) fresh = i;
        } else if (s.resident < bytes) {
            if (grown == m_slots || s.resident > m_slot[grown].resident) grown = i;
        } else if (s.resident <= 2 * bytes) {
            if (fit == m_slots || s.resident < m_slot[fit].resident) fit = i;
        } else if (oversized == m_slots || s.resident < m_slot[oversized].resident) {
            oversized = i;
        }
    }
    // A block much larger than asked is left for a request of its size (the
    // next batch of an upload) while a slot without pages is free.
    std::size_t i = fit != m_slots ? fit : grown != m_slots ? grown : fresh != m_slots ? fresh : oversized;
    if (i == m_slots) return i;
    m_slot[i].state = State::in_use;
    m_kept -= m_slot[i].resident;
    return i;
}

void* LargeBlocks::allocate(std::size_t bytes) {
    if (m_range.base() == nullptr || bytes == 0 || bytes > m_slot_size) return nullptr;
    const std::size_t page = page_size();
    const std::size_t need = (bytes + page - 1) / page * page;
    std::size_t i, mapped;
    {
        std::lock_guard lock(m_lock);
        i = take_slot(need);
        if (i == m_slots) return nullptr;
        mapped = m_slot[i].mapped;
    }
    // The slot is this caller's alone until it is freed.
    char* start = slot_start(i);
    const bool usable = mapped >= need || ::mprotect(start + mapped, need - mapped, PROT_READ | PROT_WRITE) == 0;
    std::lock_guard lock(m_lock);
    Slot& s = m_slot[i];
    if (!usable) {
        s.state = State::free;
        m_kept += s.resident;
        return nullptr;
    }
    if (need > s.mapped) s.mapped = need;
    if (need > s.resident) s.resident = need;
    return start;
}

void LargeBlocks::deallocate(void* block) {
    std::size_t leaving[k_max_slots];
    std::size_t count = 0;
    {
        std::lock_guard lock(m_lock);
        Slot& s = m_slot[(static_cast<char*>(block) - slot_start(0)) / m_slot_size];
        s.state = State::free;
        s.freed = ++m_frees;
        m_kept += s.resident;
        while (m_kept > m_kept_bound) {
            const std::size_t oldest = oldest_kept();
            m_slot[oldest].state = State::leaving;
            m_kept -= m_slot[oldest].resident;
            leaving[count++] = oldest;
        }
    }
    hand_back(leaving, count);
}

// The free slot with pages that was freed longest ago. Called with the lock
// held, while some are kept.
std::size_t LargeBlocks::oldest_kept() const {
    std::size_t oldest = m_slots;
    for (std::size_t i = 0; i < m_slots; ++i) {
        const Slot& s = m_slot[i];
        if (s.state == State::free && s.resident > 0 && (oldest == m_slots || s.freed < m_slot[oldest].freed))
            oldest = i;
    }
    return oldest;
}

void LargeBlocks::release_free() {
    std::size_t leaving[k_max_slots];
    std::size_t count = 0;
    {
        std::lock_guard lock(m_lock);
        for (std::size_t i = 0; i < m_slots; ++i) {
            if (m_slot[i].state != State::free || m_slot[i].resident == 0) continue;
            m_slot[i].state = State::leaving;
            leaving[count++] = i;
        }
        m_kept = 0;
    }
    hand_back(leaving, count);
}

// Gives the pages of slots marked as leaving back to the system, outside the
// lock: that takes a while for many MiB. Their range stays usable; a later
// block there gets fresh pages as it touches them.
void LargeBlocks::hand_back(const std::size_t* slots, std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t i = slots[n];
        ::madvise(slot_start(i), m_slot[i].resident, MADV_DONTNEED);
    }
    if (count == 0) return;
    std::lock_guard lock(m_lock);
    for (std::size_t n = 0; n < count; ++n) {
        m_slot[slots[n]].resident = 0;
        m_slot[slots[n]].state = State::free;
    }
}

std::size_t LargeBlocks::kept_bytes() const {
    std::lock_guard lock(m_lock);
    return m_kept;
}

void release_free_memory() {
    g_large_blocks.release_free();
    ::malloc_trim(0);
}

void keep_large_buffers_for_reuse() {
    // The sanitizers watch blocks that malloc gives; they must see every one.
#if !defined(__SANITIZE_ADDRESS__)
    if (!g_lasting_blocks.reserve()) return;
    if (!g_large_blocks.reserve()) return;
    // Whatever large block the allocator still gets (larger than a slot, or
    // with every slot taken) is a mapping of its own, gone when it is freed,
    // rather than memory at the top of a thread's pool that the pool keeps.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(k_large_block));
#endif
}

}  // namespace orvel::platform
