#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace orvel {
namespace {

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
}

TEST(AtomicWrite, FailuresCarryTheSystemsReason) {
    test::TempDir dir;
    auto blocker = dir.path() / "file";
    ASSERT_TRUE(write_file_atomic(blocker, "x"));
    auto r = write_file_atomic(blocker / "child.json", "y");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    auto missing = read_file(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace orvel
