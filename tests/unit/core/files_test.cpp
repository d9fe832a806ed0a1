#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"
#include "support/damaged_store.hpp"
#include "support/temp_dir.hpp"

namespace orvel {
namespace {

TEST(ReadFile, GivesTheWholeFileOrTheSystemsReason) {
    test::TempDir dir;
    std::string bytes("a\0b\r\nc", 6);
    std::ofstream(dir.path() / "present", std::ios::binary) << bytes;
    EXPECT_EQ(read_file(dir.path() / "present").value_or("(failed)"), bytes);

    auto missing = read_file(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file"), std::string::npos);
}

TEST(ReadFile, ReadsUpToItsLimitAndNoFurther) {
    test::TempDir dir;
    const auto path = dir.path() / "store.json";
    // Past one piece of the reader, so the limit is checked between pieces too.
    const std::string bytes(100'000, 'x');
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(read_file(path, bytes.size()).value_or("(failed)"), bytes);
    auto over = read_file(path, bytes.size() - 1);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().find("larger than 99999 bytes"), std::string::npos) << over.error();
    // A file that stat calls empty still holds what it holds (as /proc's do).
    EXPECT_FALSE(read_file("/proc/self/status", 10));
    EXPECT_TRUE(read_file("/proc/self/status"));
}

// Nothing but a regular file is read, and nothing waits: a pipe with no
// writer, an endless device, a folder and a sparse file of gigabytes each
// fail at once, as a missing store is told apart from them.
TEST(ReadStoreFile, WhatIsNoRegularFileWithinTheLimitFailsAtOnce) {
    test::TempDir dir;
    for (test::Damage damage : {test::Damage::pipe, test::Damage::endless, test::Damage::folder, test::Damage::giant}) {
        const auto path = dir.path() / "store.json";
        std::filesystem::remove_all(path);
        test::damage_file(path, damage, "", "");
        auto read = test::within_seconds([path] { return read_store_file(path, k_own_file_limit); }, path);
        ASSERT_TRUE(read) << test::damage_name(damage) << " held the read";
        EXPECT_FALSE(*read) << test::damage_name(damage);
        auto whole = test::within_seconds([path] { return read_file(path); }, path);
        ASSERT_TRUE(whole) << test::damage_name(damage) << " held the read";
        EXPECT_FALSE(*whole) << test::damage_name(damage);
    }
    auto missing = read_store_file(dir.path() / "missing.json", 10);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(*missing, std::nullopt);
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.json");
    EXPECT_EQ(read_store_file(dir.path() / "dangling.json", 10).value_or("(failed)"), std::nullopt);
}

}  // namespace
}  // namespace orvel
