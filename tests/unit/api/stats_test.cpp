/*
 * Checks that memory figures are read correctly from text laid out like nvidia-smi's and
 * /proc/meminfo's, and that a snapshot still gives the RAM when the graphics memory can't be had.
 */
#include <gtest/gtest.h>

#include "platform/memory.hpp"
#include "api/stats.hpp"
#include "support/fake_program.hpp"

namespace orvel {
namespace {

TEST(Stats, GraphicsMemoryLines) {
    // The cards are added up: 1024 + 512 = 1536 MiB used, which is 1.5 GiB, and 8192 + 4096 =
    // 12288 MiB, which is 12.
    auto two = parse_gpu_memory("1024, 8192\r\n512, 4096\n");
    ASSERT_TRUE(two);
    EXPECT_DOUBLE_EQ(two->used_mib / 1024, 1.5);
    EXPECT_DOUBLE_EQ(two->total_mib / 1024, 12.0);
    // A line that isn't exactly two numbers is passed over without spoiling the rest, so only
    // "100, 200" counts.
    auto skipped = parse_gpu_memory("[N/A], [N/A]\n100, 200\n1, 2, 3\ngarbage\n");
    ASSERT_TRUE(skipped);
    EXPECT_DOUBLE_EQ(skipped->used_mib, 100);
    EXPECT_FALSE(parse_gpu_memory("[N/A], [N/A]\n"));
    EXPECT_FALSE(parse_gpu_memory("0x10, 0x20\n+5, 6\n"));
    auto fractions = parse_gpu_memory("512.5, 1024\n");
    ASSERT_TRUE(fractions);
    EXPECT_DOUBLE_EQ(fractions->used_mib, 512.5);
    EXPECT_FALSE(parse_gpu_memory(""));
}

TEST(Stats, MemoryFromProcMeminfo) {
    auto m = platform::parse_meminfo("MemTotal:       16384 kB\nMemFree: 1 kB\nMemAvailable:    4096 kB\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->total_bytes, 16384u * 1024);
    EXPECT_EQ(m->available_bytes, 4096u * 1024);
    // MemTotal alone gives no result: the available amount has to be there too.
    EXPECT_FALSE(platform::parse_meminfo("MemTotal: 1 kB\n"));
    EXPECT_TRUE(platform::memory_status());
}

TEST(Stats, SnapshotWithAndWithoutNvidiaSmi) {
    {
        test::ScopedEnv path("PATH", "/nonexistent");
        auto s = stats_snapshot();
        EXPECT_TRUE(s["vram_used"].is_null());
        EXPECT_TRUE(s["vram_total"].is_null());
        EXPECT_TRUE(s["ram_total"].is_number());
        EXPECT_GE(s["ram_total"].get<double>(), s["ram_used"].get<double>());
    }
    {
        test::FakeProgram smi("nvidia-smi", "1024, 8192\n512, 4096\n");
        auto s = stats_snapshot();
        EXPECT_DOUBLE_EQ(s["vram_used"].get<double>(), 1.5);
        EXPECT_DOUBLE_EQ(s["vram_total"].get<double>(), 12.0);
        ASSERT_EQ(smi.calls().size(), 1u);
        EXPECT_EQ(smi.calls()[0], (std::vector<std::string>{"--query-gpu=memory.used,memory.total",
                                                             "--format=csv,noheader,nounits"}));
    }
    {
        // This output would parse, so the null shows that the figures of a failing run are
        // dropped.
        test::FakeProgram failing("nvidia-smi", "1024, 8192\n", 9);
        EXPECT_TRUE(stats_snapshot()["vram_total"].is_null());
    }
}

}  // namespace
}  // namespace orvel
