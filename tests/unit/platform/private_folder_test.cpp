// The program's own folder made the user's alone at start, whatever rights
// an earlier version left on it and on what it holds.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/private_folder.hpp"
#include "support/temp_dir.hpp"

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;

// lstat looks at a link itself, not at its target. The mask drops the file type bits, and -1 for a
// missing path equals no set of rights, so the comparison fails with that path named.
int rights_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The rights are set by chmod after creation because the umask would take bits off those given at
// creation. A failed ASSERT leaves this helper only, not the test that called it.
void make_file(const fs::path& path, int rights) {
    std::ofstream(path) << "x";
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(rights)), 0);
}

void make_dir(const fs::path& path, int rights) {
    ASSERT_TRUE(fs::create_directory(path));
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(rights)), 0);
}

TEST(KeepToUser, TakesOthersRightsOffTheFolderItsFilesAndTheFoldersBelow) {
    test::TempDir dir;
    const fs::path app = dir.path() / "app";
    const fs::path elsewhere = dir.path() / "elsewhere.txt";
    make_dir(app, 0755);
    make_file(app / "devices.json", 0644);
    make_file(app / "settings.json", 0600);
    make_file(app / "script.py", 0775);
    make_dir(app / "chats", 0777);
    make_file(app / "chats" / "a.json", 0666);
    make_dir(app / "chats" / "deeper", 0755);
    make_file(app / "chats" / "deeper" / "b.json", 0644);
    make_file(elsewhere, 0644);
    // chmod follows links, so a change made through this one would show on the target, which is
    // why the target's rights are checked below.
    fs::create_symlink(elsewhere, app / "link.json");

    // Depth 2 covers what lies in app and in chats. The folder "deeper" is itself an entry of
    // chats and becomes 0700, while b.json inside it is a third level. The owner's bits stay: 0775
    // turns into 0700, 0644 into 0600.
    keep_to_user(app, 2);

    const std::vector<std::pair<fs::path, int>> expected{
        {app, 0700},
        {app / "devices.json", 0600},
        {app / "settings.json", 0600},
        {app / "script.py", 0700},
        {app / "chats", 0700},
        {app / "chats" / "a.json", 0600},
        {app / "chats" / "deeper", 0700},
        // Past the depth asked for, and through a link: left as they were.
        {app / "chats" / "deeper" / "b.json", 0644},
        {elsewhere, 0644},
    };
    for (const auto& [path, rights] : expected) EXPECT_EQ(rights_at(path), rights) << path;
}

TEST(KeepToUser, StopsAtItsLimitAndLeavesWhatIsNoFolder) {
    test::TempDir dir;
    const fs::path app = dir.path() / "app";
    make_dir(app, 0755);
    for (int i = 0; i < 5; ++i) make_file(app / ("f" + std::to_string(i)), 0644);
    keep_to_user(app, 1, 3);
    int mended = 0;
    // Which two files get their turn depends on the order the folder yields them, so they are
    // counted, not named.
    for (int i = 0; i < 5; ++i) mended += rights_at(app / ("f" + std::to_string(i))) == 0600;
    EXPECT_EQ(rights_at(app), 0700);
    EXPECT_EQ(mended, 2) << "the folder and two of its files make three entries";

    const fs::path file = dir.path() / "plain";
    make_file(file, 0644);
    // One path runs through a regular file, the other leads nowhere. Both calls must simply
    // return, with the file's rights untouched.
    keep_to_user(file / "below", 2);
    keep_to_user(dir.path() / "missing", 2);
    EXPECT_EQ(rights_at(file), 0644);
}

}  // namespace
}  // namespace orvel::platform
