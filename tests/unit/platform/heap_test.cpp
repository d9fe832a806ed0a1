/*
 * Exercises two allocators that hand out blocks from a range of addresses set aside by reserve(),
 * without which they give nothing. LargeBlocks gives a block a slot of its own and keeps freed
 * blocks with their pages up to a bound; LastingBlocks packs small blocks of one size side by
 * side. The tests compare addresses to see which block was reused, and ask the kernel which pages
 * hold memory to see what was handed back. The threaded tests write marks into blocks and check
 * them before freeing, so a block given out twice shows up as a wrong mark.
 */
#include "platform/heap.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace orvel::platform {
namespace {

constexpr std::size_t k_mib = 1024 * 1024;

// How many pages of [p, p + bytes) hold memory.
std::size_t resident_pages(const void* p, std::size_t bytes) {
    // mincore wants a start on a page boundary and fills one byte per page, so the length is
    // rounded up to whole pages: with pages of 4096 bytes, 1 MiB takes 256 entries. If the call
    // fails, the count is 0.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in_core((bytes + page - 1) / page);
    if (::mincore(const_cast<void*>(p), bytes, in_core.data()) != 0) return 0;
    std::size_t count = 0;
    // Only the lowest bit tells whether the page is resident; the others are reserved.
    for (unsigned char c : in_core) count += c & 1;
    return count;
}

std::size_t pages(std::size_t bytes) { return bytes / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Writing to the whole block makes its pages resident. Without that, a count of 0 later couldn't
// tell pages handed back from pages never touched. A null result is passed on for the caller to
// check.
void* filled(LargeBlocks& blocks, std::size_t bytes) {
    void* p = blocks.allocate(bytes);
    if (p) std::memset(p, 0x5a, bytes);
    return p;
}

// Slots of 4 MiB, eight of them, keeping up to 2 MiB of free blocks.
class LargeBlocksTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(blocks.reserve()); }
    LargeBlocks blocks{4 * k_mib, 8, 2 * k_mib};
};

TEST_F(LargeBlocksTest, AFreedBlockIsTakenAgainWithItsPages) {
    char* first = static_cast<char*>(filled(blocks, k_mib));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(blocks.owns(first));
    EXPECT_TRUE(blocks.owns(first + k_mib - 1));
    blocks.deallocate(first);
    EXPECT_EQ(blocks.kept_bytes(), k_mib);

    // A slightly smaller request still fits the freed block. The whole block leaves the kept ones,
    // so the kept bytes drop to 0 and not to the 100 bytes left over.
    void* again = blocks.allocate(k_mib - 100);
    EXPECT_EQ(again, first);
    EXPECT_EQ(resident_pages(again, k_mib), pages(k_mib));
    EXPECT_EQ(blocks.kept_bytes(), 0u);

    void* from_malloc = std::malloc(k_mib);
    int on_stack = 0;
    EXPECT_FALSE(blocks.owns(from_malloc));
    EXPECT_FALSE(blocks.owns(&on_stack));
    EXPECT_FALSE(blocks.owns(nullptr));
    std::free(from_malloc);
    blocks.deallocate(again);
}

TEST_F(LargeBlocksTest, KeepsNoMoreThanItsBoundAndHandsBackTheBlocksFreedFirst) {
    std::vector<void*> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(filled(blocks, k_mib));
    for (void* p : taken) ASSERT_NE(p, nullptr);
    // Freed in order 0 to 3 under a bound of 2 MiB: the third free would bring the kept bytes to 3
    // MiB, so block 0 loses its pages, and the fourth pushes out block 1. The two freed last stay
    // resident.
    for (void* p : taken) blocks.deallocate(p);

    EXPECT_EQ(blocks.kept_bytes(), 2 * k_mib);
    EXPECT_EQ(resident_pages(taken[0], k_mib), 0u);
    EXPECT_EQ(resident_pages(taken[1], k_mib), 0u);
    EXPECT_EQ(resident_pages(taken[2], k_mib), pages(k_mib));
    EXPECT_EQ(resident_pages(taken[3], k_mib), pages(k_mib));
}

TEST_F(LargeBlocksTest, ReleaseHandsBackTheFreeBlocksAndLeavesTheOnesInUse) {
    char* in_use = static_cast<char*>(filled(blocks, k_mib));
    void* freed = filled(blocks, k_mib);
    ASSERT_NE(in_use, nullptr);
    ASSERT_NE(freed, nullptr);
    blocks.deallocate(freed);

    blocks.release_free();
    EXPECT_EQ(blocks.kept_bytes(), 0u);
    EXPECT_EQ(resident_pages(freed, k_mib), 0u);
    EXPECT_EQ(resident_pages(in_use, k_mib), pages(k_mib));
    // Resident pages alone don't prove that the contents survived, so a byte written earlier is
    // read back too.
    EXPECT_EQ(in_use[k_mib - 1], 0x5a);

    // The slot it left serves again, with fresh pages.
    char* next = static_cast<char*>(filled(blocks, k_mib));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next[k_mib / 2], 0x5a);
    blocks.deallocate(next);
    blocks.deallocate(in_use);
}

TEST_F(LargeBlocksTest, GivesNothingThatItCannotHold) {
    // One byte over the slot size is refused, as a block never spans two slots.
    EXPECT_EQ(blocks.allocate(4 * k_mib + 1), nullptr);
    std::vector<void*> all;
    for (int i = 0; i < 8; ++i) all.push_back(blocks.allocate(4 * k_mib));
    for (void* p : all) EXPECT_NE(p, nullptr);
    // A slot serves one block at a time, so even a small request fails once eight blocks are out.
    EXPECT_EQ(blocks.allocate(k_mib), nullptr) << "every slot is in use";
    blocks.deallocate(all.back());
    all.pop_back();
    EXPECT_NE(blocks.allocate(k_mib), nullptr);

    // Owning is decided per object: a block of the fixture's range is foreign to this one, which
    // has no range yet.
    LargeBlocks unreserved(4 * k_mib, 8, 2 * k_mib);
    EXPECT_EQ(unreserved.allocate(k_mib), nullptr);
    EXPECT_FALSE(unreserved.owns(all.front()));
}

// An upload's pieces of 1 MiB and its batches of several: each size keeps
// finding the pages of a freed block of its own size.
TEST(LargeBlocks, ABlockGoesToTheRequestItFitsBest) {
    // The bound of 16 MiB leaves room for both freed blocks, 8 and 1 MiB, so the choice below
    // rests on fit and not on what was pushed out.
    LargeBlocks blocks(16 * k_mib, 8, 16 * k_mib);
    ASSERT_TRUE(blocks.reserve());
    void* batch = filled(blocks, 8 * k_mib);
    void* piece = filled(blocks, k_mib);
    blocks.deallocate(batch);
    blocks.deallocate(piece);

    // Not the batch's block, which a piece would leave mostly unused.
    EXPECT_EQ(blocks.allocate(k_mib), piece);
    // Only the 8 MiB block is free now, yet a fresh slot is taken: 1 MiB would use an eighth of
    // it. The 6 MiB request that follows uses three quarters and does get it.
    void* other_piece = blocks.allocate(k_mib);
    EXPECT_NE(other_piece, batch);
    EXPECT_EQ(blocks.allocate(6 * k_mib), batch);
    blocks.deallocate(other_piece);
    // A smaller free block grows rather than a fresh one being touched.
    EXPECT_EQ(blocks.allocate(2 * k_mib), other_piece);
}

// Threads take and free blocks, each holding a few at a time, while the bound
// hands pages back: a block that two holders shared, or whose pages went back
// while in use, loses its mark.
TEST(LargeBlocks, ThreadsNeverShareABlock) {
    LargeBlocks blocks(4 * k_mib, 16, 2 * k_mib);
    ASSERT_TRUE(blocks.reserve());
    struct Held {
        char* p;
        std::size_t bytes;
        char mark;
    };
    auto marked = [](const Held& h) {
        // Must step exactly as the writing loop does, since the bytes between were never marked.
        // The last byte is checked apart because the steps don't land on it.
        for (std::size_t at = 0; at < h.bytes; at += 16 * 1024)
            if (h.p[at] != h.mark) return false;
        return h.p[h.bytes - 1] == h.mark;
    };
    std::vector<std::thread> threads;
    // One counter per thread, so no lock is needed; they are read after the joins.
    std::vector<int> faults(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::vector<Held> held;
            for (int round = 0; round < 400; ++round) {
                // Sizes run from 256 KiB to 3 MiB, within the 4 MiB slot. Thread 0 in round 1 gets
                // 1 + 7 = 8 units, which is 2 MiB.
                const std::size_t bytes = (1 + (round * 7 + t) % 12) * 256 * 1024;
                // Null is a fair answer here: six threads can want three blocks each at the same
                // moment, 18 in all, and there are 16 slots.
                if (char* p = static_cast<char*>(blocks.allocate(bytes))) {
                    // Marks run from 1 to 251 and are never 0, so a page that was handed back and
                    // returned zeroed can't pass for a marked one.
                    Held h{p, bytes, static_cast<char>(1 + (t * 400 + round) % 251)};
                    for (std::size_t at = 0; at < bytes; at += 16 * 1024) p[at] = h.mark;
                    p[bytes - 1] = h.mark;
                    held.push_back(h);
                }
                if (held.size() > 2 || (!held.empty() && round % 5 == 0)) {
                    // The block held longest is checked first, having had the most time for
                    // another thread to disturb it.
                    faults[t] += !marked(held.front());
                    blocks.deallocate(held.front().p);
                    held.erase(held.begin());
                }
            }
            for (const Held& h : held) {
                faults[t] += !marked(h);
                blocks.deallocate(h.p);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
    EXPECT_LE(blocks.kept_bytes(), 2 * k_mib);
}

// A range of two steps of pages: 682 blocks.
class LastingBlocksTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(blocks.reserve()); }
    static constexpr std::size_t k_range = 128 * 1024;
    LastingBlocks blocks{k_range};
};

// The records a burst makes fill their pages one after another, whatever was
// made between them elsewhere, and a freed one serves the next record.
TEST_F(LastingBlocksTest, BlocksFillTheirPagesSideBySideAndAreTakenAgain) {
    std::vector<char*> taken;
    for (int i = 0; i < 300; ++i) {
        char* p = static_cast<char*>(blocks.allocate(168));
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5a, 168);
        taken.push_back(p);
    }
    for (std::size_t i = 1; i < taken.size(); ++i)
        EXPECT_EQ(taken[i] - taken[i - 1], static_cast<std::ptrdiff_t>(LastingBlocks::k_block)) << i;
    // The 682 blocks in 128 KiB make a block 192 bytes, so 300 of them fill 57600 bytes: 15 pages
    // of 4096. Counting over the whole range shows that nothing beyond them was touched.
    const std::size_t bytes = taken.size() * LastingBlocks::k_block;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(resident_pages(taken.front(), k_range), (bytes + page - 1) / page);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(taken.front()) % 64, 0u);
    EXPECT_TRUE(blocks.owns(taken.back() + LastingBlocks::k_block - 1));
    void* from_malloc = std::malloc(168);
    EXPECT_FALSE(blocks.owns(from_malloc));
    std::free(from_malloc);

    const std::size_t usable = blocks.usable_bytes();
    for (char* p : taken) blocks.deallocate(p);
    std::vector<char*> again;
    // Asking for 100 bytes instead of 168 takes the same blocks, as they have one size. Both lists
    // are sorted because the order of reuse is not part of the promise; the unchanged usable bytes
    // show that no more of the range was opened.
    for (int i = 0; i < 300; ++i) again.push_back(static_cast<char*>(blocks.allocate(100)));
    std::sort(taken.begin(), taken.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, taken);
    EXPECT_EQ(blocks.usable_bytes(), usable);
    for (char* p : again) blocks.deallocate(p);
}

TEST_F(LastingBlocksTest, GivesNothingThatItCannotHold) {
    EXPECT_EQ(blocks.allocate(LastingBlocks::k_block + 1), nullptr);
    std::vector<void*> all;
    while (void* p = blocks.allocate(LastingBlocks::k_block)) {
        all.push_back(p);
        // Stops an allocator that never runs out: the loop ends one block past the expected count,
        // and the check below then fails instead of the test hanging.
        if (all.size() > k_range / LastingBlocks::k_block) break;
    }
    EXPECT_EQ(all.size(), k_range / LastingBlocks::k_block) << "the range is full";
    blocks.deallocate(all.back());
    // The freed block is the only one left, so it must come back even for one byte. The list still
    // names it correctly, and the last loop frees it once.
    EXPECT_EQ(blocks.allocate(1), all.back());

    LastingBlocks unreserved(k_range);
    EXPECT_EQ(unreserved.allocate(64), nullptr);
    EXPECT_FALSE(unreserved.owns(all.front()));
    for (void* p : all) blocks.deallocate(p);
}

// Threads make and free records at once: a block that two holders shared
// loses its mark.
TEST_F(LastingBlocksTest, ThreadsNeverShareABlock) {
    std::vector<std::thread> threads;
    std::vector<int> faults(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::vector<unsigned char*> held;
            // Marks 1 to 6 tell the threads apart, and none equals the 0 of a fresh page.
            const auto mark = static_cast<unsigned char>(t + 1);
            for (int round = 0; round < 2000; ++round) {
                if (auto* p = static_cast<unsigned char*>(blocks.allocate(LastingBlocks::k_block))) {
                    std::memset(p, mark, LastingBlocks::k_block);
                    held.push_back(p);
                }
                if (held.size() > 50 || (!held.empty() && round % 3 == 0)) {
                    // The index moves with the round, so blocks are freed out of order and the
                    // free ones end up scattered among those in use.
                    unsigned char* p = held[static_cast<std::size_t>(round) % held.size()];
                    faults[t] += p[0] != mark || p[LastingBlocks::k_block - 1] != mark;
                    blocks.deallocate(p);
                    held.erase(std::find(held.begin(), held.end(), p));
                }
            }
            for (unsigned char* p : held) {
                faults[t] += p[0] != mark || p[LastingBlocks::k_block - 1] != mark;
                blocks.deallocate(p);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace orvel::platform
