/*
 * Checks, on real files in a temporary folder, how the list of created pictures is filtered,
 * sorted and timed, then which strings pass as plain names and where the folder lies.
 */
#include <gtest/gtest.h>

#include "app/orvel_folders.hpp"
#include "platform/atomic_file.hpp"
#include "api/created.hpp"
#include "support/temp_dir.hpp"

namespace orvel {
namespace {

void write_at(const std::filesystem::path& p, int seconds_after_epoch_base) {
    // A failed ASSERT here leaves only this helper, not the calling test.
    ASSERT_TRUE(platform::write_file_atomic(p, "bytes"));
    // A whole second shared by every file, so the differences are exact.
    auto base = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1'735'689'600)));
    // Set after the write, which stamps the file with the current time.
    std::filesystem::last_write_time(p, base + std::chrono::seconds(seconds_after_epoch_base));
}

TEST(CreatedPictures, ListsPngFilesNewestFirst) {
    test::TempDir dir;
    write_at(dir.path() / "old.png", 10);
    write_at(dir.path() / "NEW.PNG", 30);
    write_at(dir.path() / "notes.txt", 50);
    write_at(dir.path() / "same-a.png", 20);
    write_at(dir.path() / "same-b.png", 20);
    auto list = list_created_pictures(dir.path());
    // notes.txt is the newest at 50 but isn't a PNG, so four of five remain.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].name, "NEW.PNG");
    EXPECT_EQ(list[3].name, "old.png");
    // Equal times keep the folder's own order.
    std::vector<std::string> raw;
    // Directory order is unspecified, so the tie's expected order is read from the folder itself.
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("same-", 0) == 0) raw.push_back(e.path().filename().string());
    EXPECT_EQ(list[1].name, raw[0]);
    EXPECT_EQ(list[2].name, raw[1]);
    // Milliseconds since 1970: (1735689600 + 30) * 1000.
    EXPECT_EQ(list[0].time, 1'735'689'630'000);
    EXPECT_EQ(list[0].time - list[3].time, 20'000);
    EXPECT_TRUE(list_created_pictures(dir.path() / "missing").empty());
}

TEST(CreatedPictures, PlainNamesOnly) {
    for (const char* bad : {"", "..", "a..b.png", "a/b.png", "a\\b.png", "C:x.png", "../x.png"})
        EXPECT_FALSE(is_plain_picture_name(bad)) << bad;
    // The extension isn't judged here: notes.txt passes.
    for (const char* good : {"a.png", "notes.txt", ".hidden.png", "x y.png"})
        EXPECT_TRUE(is_plain_picture_name(good)) << good;
}

TEST(CreatedPictures, FolderIsInTheProfile) {
    test::ScopedEnv profile("USERPROFILE", "/home/p");
    EXPECT_EQ(created_dir(), std::filesystem::path("/home/p/Orvel/created"));
}

}  // namespace
}  // namespace orvel
