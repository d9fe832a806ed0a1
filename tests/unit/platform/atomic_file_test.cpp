#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "platform/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;

// The rights of what is at `path`, without following a link; -1 when nothing is.
int rights_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Sets the umask the person's usual files get for the life of the object.
class Umask {
public:
    explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
    ~Umask() { ::umask(m_old); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t m_old;
};

// Under the usual umask of 022, the program's own files and the folders made
// for them are the user's alone; a document and its folders get what the
// umask gives. Folders that were there keep their rights.
TEST(AtomicWrite, WritesWholeFilesWithTheRightRights) {
    Umask usual(022);
    test::TempDir dir;
    struct Case {
        const char* path;
        FileKind kind;
        int file;
        std::vector<std::pair<const char*, int>> folders;
    };
    const std::vector<Case> cases{
        {"app/chats/a.json", FileKind::own, 0600, {{"app", 0700}, {"app/chats", 0700}}},
        {"app/secret.json", FileKind::secret, 0600, {{"app", 0700}}},
        {"docs/Inbox/b.txt", FileKind::document, 0644, {{"docs", 0755}, {"docs/Inbox", 0755}}},
        {"app/more/c.json", FileKind::own, 0600, {{"app/more", 0700}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto path = dir.path() / c.path;
        ASSERT_TRUE(write_file_atomic(path, "one", c.kind));
        ASSERT_TRUE(write_file_atomic(path, "two", c.kind));
        EXPECT_EQ(*read_file(path), "two");
        EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
        EXPECT_EQ(rights_of(path), c.file);
        for (const auto& [folder, rights] : c.folders) EXPECT_EQ(rights_of(dir.path() / folder), rights) << folder;
    }
}

// A file that an earlier version left readable by all, and a ".tmp" left
// beside it, become the user's alone with the next write.
TEST(AtomicWrite, AnOwnFileLeftLooseIsTheUsersAloneAfterItsNextWrite) {
    Umask usual(022);
    test::TempDir dir;
    const auto path = dir.path() / "devices.json";
    ASSERT_TRUE(write_file_atomic(path, "old", FileKind::document));
    ASSERT_TRUE(write_file_atomic(path.string() + ".tmp", "half", FileKind::document));
    ASSERT_EQ(rights_of(path), 0644);
    ASSERT_TRUE(write_file_atomic(path, "new"));
    EXPECT_EQ(rights_of(path), 0600);
    EXPECT_EQ(*read_file(path), "new");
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
