// Reading files that outside input names: what isn't a regular file is
// refused at once, whatever it would yield; a link is followed only when
// asked; the limit holds whatever the size said; lines too long are passed
// over without being held.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_access.hpp"
#include "platform/plain_file.hpp"
#include "support/temp_dir.hpp"

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
    // statm counts in pages, total size first and resident size second; the first number is read
    // only to get past it. If the file can't be read, the result is 0.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Gives each test a folder with one path of each kind: a regular file, a pipe, a folder, a link
// and a huge sparse file. The pipe, the folder and the sparse file are named like pictures, so a
// name alone can't give them away.
class PlainFiles : public ::testing::Test {
protected:
    PlainFiles() {
        std::ofstream(regular(), std::ios::binary) << "twelve bytes";
        EXPECT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
        fs::create_directory(folder());
        fs::create_symlink(regular(), link());
        // 10 GB that take no room on the disk.
        int fd = ::open(sparse().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        // Growing the file by ftruncate writes no data, yet its size reads 10737418240. The LL
        // matters: the product doesn't fit in a 32-bit int.
        EXPECT_EQ(::ftruncate(fd, 10LL * 1024 * 1024 * 1024), 0);
        ::close(fd);
    }
    fs::path regular() const { return dir.path() / "plain.txt"; }
    fs::path fifo() const { return dir.path() / "pipe.png"; }
    fs::path folder() const { return dir.path() / "folder.png"; }
    fs::path link() const { return dir.path() / "link.txt"; }
    fs::path sparse() const { return dir.path() / "sparse.png"; }

    // As a member it is built before the constructor's body runs, which is why the path helpers
    // can already be used there.
    test::TempDir dir;
};

TEST_F(PlainFiles, WhatIsNoRegularFileIsRefusedAtOnce) {
    struct Case {
        fs::path path;
        LastLink links;
        std::string error;
    };
    // The errors tell the reasons apart. The sparse file is a regular one and fails by size alone,
    // 50 * 1024 * 1024 being 52428800; the link fails with the system's text for a link met where
    // none may be followed.
    const Case cases[] = {
        {"/dev/zero", LastLink::follow, "not a regular file"},
        {fifo(), LastLink::follow, "not a regular file"},  // no writer: opening must not wait for one
        {folder(), LastLink::follow, "not a regular file"},
        {sparse(), LastLink::follow, "larger than 52428800 bytes"},
        {link(), LastLink::refuse, "Too many levels of symbolic links"},
        {dir.path() / "missing", LastLink::follow, "No such file or directory"},
    };
    // Measured before the loop so that growth over all the cases counts. The 10 MB allowed below
    // are well under the 50 MB read limit, so a buffer filled up to that limit and kept would
    // show.
    std::size_t resident_before = resident_bytes();
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto read = read_plain_file(c.path, 50 * 1024 * 1024, c.links);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.path;
        ASSERT_FALSE(read) << c.path;
        EXPECT_EQ(read.error(), c.error) << c.path;
        auto opened = open_plain_file(c.path, c.links);
        // Opening takes no limit, so the sparse file is the one case that opens, and it reports
        // its full size. The others fail here for the same reasons as in the read.
        ASSERT_EQ(opened.has_value(), c.path == sparse()) << c.path;
        if (opened) {
            EXPECT_EQ(opened->size, 10ULL * 1024 * 1024 * 1024);
        }
    }
    EXPECT_LT(resident_bytes(), resident_before + 10 * 1024 * 1024) << "nothing was read to refuse them";

    // A link is followed where the caller says so.
    EXPECT_EQ(read_plain_file(link(), 100, LastLink::follow).value_or(""), "twelve bytes");
    // Refusing links has no effect on a path that ends in the file itself.
    EXPECT_EQ(read_plain_file(regular(), 100, LastLink::refuse).value_or(""), "twelve bytes");
}

TEST_F(PlainFiles, TheIdentitySaysWhichFileThePathLedTo) {
    auto first = open_plain_file(regular());
    auto again = open_plain_file(regular());
    auto through_link = open_plain_file(link(), LastLink::follow);
    ASSERT_TRUE(first && again && through_link);
    EXPECT_EQ(first->identity, again->identity);
    EXPECT_EQ(first->identity, through_link->identity);
    // A default identity would make the two comparisons above pass without telling anything.
    EXPECT_NE(first->identity, FileIdentity{});
    // Another file moved into its place is another file.
    std::ofstream(dir.path() / "other.txt", std::ios::binary) << "twelve bytes";
    // Both files exist side by side before the rename, so they are surely two files to the system,
    // though path, size and content end up the same. Writing to the old path again would have kept
    // the same file.
    fs::rename(dir.path() / "other.txt", regular());
    auto replaced = open_plain_file(regular());
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->identity, first->identity);
}

TEST_F(PlainFiles, TheLimitHoldsWhateverTheSizeSaid) {
    // The limit is inclusive: 12 bytes pass a limit of 12. With 11 the read fails as a whole
    // instead of returning the first 11 bytes.
    EXPECT_EQ(read_plain_file(regular(), 12).value_or(""), "twelve bytes");
    auto over = read_plain_file(regular(), 11);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "larger than 11 bytes");
    // A file whose size says 0 yet yields more: the limit still holds.
    ASSERT_EQ(fs::file_size("/proc/self/status"), 0u);
    // With a size of 0 a check made before reading lets this through, so the bytes have to be
    // counted as they arrive.
    auto proc = read_plain_file("/proc/self/status", 10, LastLink::follow);
    ASSERT_FALSE(proc);
    EXPECT_EQ(proc.error(), "larger than 10 bytes");
    // The size of 0 must not be taken for an empty file either: given room enough, the text comes
    // from its first line on.
    auto whole = read_plain_file("/proc/self/status", 1 << 20, LastLink::follow);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_TRUE(whole->starts_with("Name:")) << *whole;

    // Opened further on, reading starts there.
    auto opened = open_plain_file(regular(), LastLink::refuse, 7);
    ASSERT_TRUE(opened);
    // The offset of 7 skips "twelve" and the space after it, leaving the last 5 of the 12 bytes.
    EXPECT_EQ(opened->reader->read_some(100).value_or(""), "bytes");
}

TEST_F(PlainFiles, LinesTooLongArePassedOverWithoutBeingHeld) {
    const std::size_t limit = 1000;
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    std::string long_line(200'000, 'x');
    // Exactly as long as the limit, so it must still be handed over; the long line is 200 times
    // the limit.
    std::string just_fits(limit, 'y');
    const Case cases[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},  // an empty line, and a last one without a line feed
        {"a\n" + long_line + "\nb\n", {"a", "b"}},
        {long_line, {}},
        {just_fits + "\n" + long_line + "\n" + just_fits, {just_fits, just_fits}},
        {"a\n" + long_line, {"a"}},
    };
    for (const auto& c : cases) {
        // The stream is a temporary, closed and flushed at the end of this statement, so the file
        // is complete before it is opened for reading.
        std::ofstream(regular(), std::ios::binary | std::ios::trunc) << c.text;
        auto opened = open_plain_file(regular());
        ASSERT_TRUE(opened);
        std::vector<std::string> seen;
        // The size check runs inside the visitor, so a piece of an overlong line handed over by
        // mistake is caught as well. The view is copied into a string because the lines are
        // compared after the reading is over.
        auto read = for_each_line(*opened->reader, limit, [&](std::string_view line) {
            EXPECT_LE(line.size(), limit);
            seen.emplace_back(line);
            return true;
        });
        ASSERT_TRUE(read);
        // The message shows the first 40 characters only, as some texts run past 200000.
        EXPECT_EQ(seen, c.lines) << c.text.substr(0, 40);
    }

    // The visitor stops the reading.
    std::ofstream(regular(), std::ios::binary | std::ios::trunc) << "one\ntwo\nthree\n";
    auto opened = open_plain_file(regular());
    ASSERT_TRUE(opened);
    std::vector<std::string> seen;
    // The visitor returns true after "one" and false after "two", since 2 < 2 fails. "three" is
    // never handed over, and stopping early still counts as success.
    ASSERT_TRUE(for_each_line(*opened->reader, limit, [&](std::string_view line) {
        seen.emplace_back(line);
        return seen.size() < 2;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

TEST(FolderListing, StopsAtItsLimit) {
    test::TempDir dir;
    for (int i = 0; i < 5; ++i) std::ofstream(dir.path() / ("f" + std::to_string(i)));
    struct Case {
        std::size_t limit, listed;
        bool cut;
    };
    // Five files against a limit of five are not cut: the listing has to know whether an entry
    // follows the last one it took. Only numbers are compared, as the order of entries in a folder
    // isn't fixed.
    for (const auto& c : {Case{3, 3, true}, Case{5, 5, false}, Case{6, 5, false}}) {
        auto listing = list_folder(dir.path(), c.limit);
        ASSERT_TRUE(listing);
        EXPECT_EQ(listing->entries.size(), c.listed) << c.limit;
        EXPECT_EQ(listing->cut, c.cut) << c.limit;
    }
}

}  // namespace
}  // namespace orvel::platform
