#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "core/files.hpp"
#include "platform/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(AtomicWrite, WritesWholeFilesWithTheRightRights) {
    test::TempDir dir;
    auto plain = dir.path() / "a" / "b" / "plain.json";
    ASSERT_TRUE(write_file_atomic(plain, "{}"));
    EXPECT_EQ(*read_file(plain), "{}");
    EXPECT_FALSE(fs::exists(plain.string() + ".tmp"));

    auto secret = dir.path() / "secret.json";
    ASSERT_TRUE(write_file_atomic(secret, "one", FileKind::secret));
    ASSERT_TRUE(write_file_atomic(secret, "two", FileKind::secret));
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*read_file(secret), "two");
}

TEST(AtomicWrite, ParallelWritersLeaveOneWholeRecord) {
    test::TempDir dir;
    auto target = dir.path() / "busy.json";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::string body(100'000, static_cast<char>('a' + t));
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(target, body));
        });
    }
    for (auto& th : threads) th.join();
    auto text = read_file(target);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->size(), 100'000u);
    EXPECT_EQ(text->find_first_not_of(text->front()), std::string::npos);
    EXPECT_EQ(write_locks_in_use(), 0u) << "the writers' lock went with the last of them";
}

TEST(AtomicWrite, NoLockIsKeptForAPathOnceItsWriteIsDone) {
    test::TempDir dir;
    // Many threads, each writing files of its own and one shared file, some
    // of the writes failing: once all are done no lock is left behind.
    auto blocker = dir.path() / "blocker";
    ASSERT_TRUE(write_file_atomic(blocker, "x"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                ASSERT_TRUE(write_file_atomic(dir.path() / ("t" + std::to_string(t) + "-" + std::to_string(i)), "y"));
                ASSERT_TRUE(write_file_atomic(dir.path() / "shared", "z"));
                ASSERT_FALSE(write_file_atomic(blocker / "under-a-file", "w"));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(write_locks_in_use(), 0u);
}

// Each step fails with its own words and the system's reason, and leaves no
// temporary file behind.
TEST(AtomicWrite, FailuresCarryTheSystemsReason) {
    test::TempDir dir;
    auto blocker = dir.path() / "file";
    ASSERT_TRUE(write_file_atomic(blocker, "x"));
    auto folder = dir.path() / "folder";
    fs::create_directories(folder / "inside");
    auto tmp_taken = dir.path() / "taken.json";
    fs::create_directories(dir.path() / "taken.json.tmp");
    struct Case {
        fs::path target;
        std::string error;
        fs::path left_alone;  // a folder in the way must stay as it was
    };
    const Case cases[] = {
        {blocker / "child.json", "couldn't create " + blocker.string() + ": Not a directory", blocker},
        {tmp_taken, "couldn't write " + tmp_taken.string() + ".tmp: Is a directory", tmp_taken.string() + ".tmp"},
        {folder, "couldn't replace " + folder.string() + ": Is a directory", folder / "inside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = write_file_atomic(c.target, "y");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(fs::exists(c.left_alone));
        if (c.target != tmp_taken) {
            EXPECT_FALSE(fs::exists(c.target.string() + ".tmp"));
        }
    }
    EXPECT_EQ(*read_file(blocker), "x");
}

}  // namespace
}  // namespace orvel::platform
