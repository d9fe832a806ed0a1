// The program's operator new and delete: large blocks from the process's
// LargeBlocks, small ones made in a LastingBlocksScope from its
// LastingBlocks, the rest from malloc. Linked only into the programs that call
// keep_large_buffers_for_reuse() (orvel_link_allocator): a static library's
// member that defines operator new would be pulled into every program that
// uses new at all. Until that call, and when the range can't be reserved,
// every block is malloc's.
//
// glibc's allocator gives each thread a pool of its own and hands back only
// the free memory at the top of a pool past its trim line (a release of free
// memory leaves the tops of the threads' pools alone), so the large buffers of
// uploads stayed with the pools of the threads that had made them; a single
// pool for every thread, the other way out, made every allocation of a busy
// server wait on one lock. Measured against that single pool: 32 clients of
// the chat benchmark wait about half as long (added p50 0.7-1.2 ms against
// 1.3-1.6 ms), and forty 100 MiB uploads, eight at a time, take 1.3-2.5 s
// with some 170,000 page faults against 3.1-4.1 s with 450,000-580,000.

#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/heap.hpp"

#if !defined(__SANITIZE_ADDRESS__)

namespace {

using orvel::platform::k_large_block;
using orvel::platform::LastingBlocks;
using orvel::platform::lasting_blocks_wanted;
using orvel::platform::process_large_blocks;
using orvel::platform::process_lasting_blocks;

constexpr std::size_t k_page_alignment = 4096;
constexpr std::size_t k_lasting_alignment = 64;

void* take(std::size_t bytes, std::size_t alignment) {
    if (bytes >= k_large_block && alignment <= k_page_alignment) {
        if (void* block = process_large_blocks().allocate(bytes)) return block;
    } else if (bytes <= LastingBlocks::k_block && alignment <= k_lasting_alignment && lasting_blocks_wanted()) {
        if (void* block = process_lasting_blocks().allocate(bytes)) return block;
    }
    if (bytes == 0) bytes = 1;
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return std::malloc(bytes);
    // aligned_alloc wants a multiple of the alignment.
    if (bytes > SIZE_MAX - alignment) return nullptr;
    return std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
}

void* take_or_throw(std::size_t bytes, std::size_t alignment) {
    while (true) {
        if (void* block = take(bytes, alignment)) return block;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void* take_or_null(std::size_t bytes, std::size_t alignment) noexcept {
    try {
        return take_or_throw(bytes, alignment);
    } catch (...) {
        return nullptr;
    }
}

void give_back(void* block) noexcept {
    auto& large = process_large_blocks();
    auto& lasting = process_lasting_blocks();
    if (large.owns(block)) large.deallocate(block);
    else if (lasting.owns(block)) lasting.deallocate(block);
    else std::free(block);
}

constexpr std::size_t k_plain = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

}  // namespace

void* operator new(std::size_t n) { return take_or_throw(n, k_plain); }
void* operator new[](std::size_t n) { return take_or_throw(n, k_plain); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return take_or_null(n, k_plain); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return take_or_null(n, k_plain); }
void* operator new(std::size_t n, std::align_val_t a) { return take_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return take_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return take_or_null(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return take_or_null(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { give_back(p); }
void operator delete[](void* p) noexcept { give_back(p); }
void operator delete(void* p, std::size_t) noexcept { give_back(p); }
void operator delete[](void* p, std::size_t) noexcept { give_back(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give_back(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give_back(p); }
void operator delete(void* p, std::align_val_t) noexcept { give_back(p); }
void operator delete[](void* p, std::align_val_t) noexcept { give_back(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { give_back(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { give_back(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { give_back(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { give_back(p); }

#endif
