// New files that appear only whole, and the places whose files run by
// themselves.

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_access.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;

// Sorted, because a directory iterator promises no order. Hidden names are listed too, so a
// temporary file left behind shows up in the comparisons.
std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Reads the bytes unchanged. A file that can't be opened gives an empty string, so comparing with
// non-empty text also proves that the file is there.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TemporaryFiles, AreHiddenUntilMovedAndGoneWhenDropped) {
    test::TempDir dir;
    {
        // Never moved anywhere, so the end of this block has to take the half-written file away
        // with it.
        auto dropped = create_temporary_file(dir.path());
        ASSERT_TRUE(dropped) << dropped.error();
        EXPECT_EQ((*dropped)->path().parent_path(), dir.path());
        EXPECT_TRUE((*dropped)->path().filename().string().starts_with(".orvel-"));
        ASSERT_TRUE((*dropped)->write("half of it"));
        EXPECT_EQ(entries_of(dir.path()).size(), 1u);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));

    std::ofstream(dir.path() / "taken.txt") << "earlier";
    auto file = create_temporary_file(dir.path());
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE((*file)->write("new "));
    ASSERT_TRUE((*file)->write("bytes"));
    // A refused move must leave the temporary file and its bytes intact, because the same file is
    // moved to a free name next.
    EXPECT_EQ((*file)->move_to(dir.path() / "taken.txt").state, NewFileState::taken);
    EXPECT_EQ((*file)->move_to(dir.path() / "free.txt").state, NewFileState::created);
    // Dropping the object after a successful move must not delete the moved file, nor leave the
    // hidden name beside it.
    file->reset();
    EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"free.txt", "taken.txt"}));
    EXPECT_EQ(contents(dir.path() / "free.txt"), "new bytes");
    EXPECT_EQ(contents(dir.path() / "taken.txt"), "earlier");

    // The folder is not created on demand; the error is the system's own text for a missing path.
    auto nowhere = create_temporary_file(dir.path() / "missing");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), "No such file or directory");
}

TEST(TemporaryFiles, ANewFileIsThereWholeOrNotAtAll) {
    test::TempDir dir;
    {
        // Files may grow to 1 MiB while this object lives, so writing 2 MiB fails partway. That is
        // the case in which a plain write would leave a truncated photo.jpg behind.
        test::FileSizeLimit full(1'048'576);
        NewFileOutcome written = write_new_file(dir.path() / "photo.jpg", std::string(2 * 1'048'576, 'p'));
        EXPECT_EQ(written.state, NewFileState::failed);
        EXPECT_EQ(written.error, "File too large");
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // A link at the path takes it, even one whose target is missing: nothing reaches the target.
    fs::create_symlink(dir.path() / "target.txt", dir.path() / "link.txt");
    std::ofstream(dir.path() / "kept.txt") << "kept";
    EXPECT_EQ(write_new_file(dir.path() / "link.txt", "x").state, NewFileState::taken);
    EXPECT_EQ(write_new_file(dir.path() / "kept.txt", "x").state, NewFileState::taken);
    EXPECT_EQ(write_new_file(dir.path() / "new.txt", "whole").state, NewFileState::created);
    // target.txt is absent from the list, which proves that the write to link.txt didn't go
    // through the link and create its target.
    EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"kept.txt", "link.txt", "new.txt"}));
    EXPECT_EQ(contents(dir.path() / "kept.txt"), "kept");
    EXPECT_EQ(contents(dir.path() / "new.txt"), "whole");
}

// Both XDG variables point outside the home folder, so the list has to hold the configured places
// and the default ones under HOME as well: a program may read either.
TEST(RunningPlaces, CoverLoginServicesShellsAndKeys) {
    test::ScopedEnv home("HOME", "/home/someone");
    test::ScopedEnv config("XDG_CONFIG_HOME", "/elsewhere/config");
    test::ScopedEnv data("XDG_DATA_HOME", "/elsewhere/data");
    RunningPlaces places = running_places();
    // Compares whole paths, so a parent or a subfolder of the expected place doesn't count as a
    // match.
    auto has = [](const std::vector<fs::path>& list, const fs::path& path) {
        return std::find(list.begin(), list.end(), path) != list.end();
    };
    for (const char* folder :
         {"/elsewhere/config/autostart", "/home/someone/.config/autostart", "/elsewhere/config/systemd/user",
          "/home/someone/.config/systemd/user", "/elsewhere/data/systemd/user",
          "/home/someone/.local/share/systemd/user", "/elsewhere/config/fish", "/home/someone/.config/fish",
          "/home/someone/.ssh"})
        EXPECT_TRUE(has(places.folders, folder)) << folder;
    for (const char* file : {".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".profile", ".zshenv",
                             ".zprofile", ".zshrc", ".zlogin", ".zlogout"})
        EXPECT_TRUE(has(places.files, fs::path("/home/someone") / file)) << file;

    // A relative setting locates nothing.
    test::ScopedEnv relative("XDG_CONFIG_HOME", "config");
    // Had the value "config" been used as it stands, a path such as config/autostart would turn up
    // here and depend on the current folder.
    for (const auto& folder : running_places().folders) EXPECT_TRUE(folder.is_absolute()) << folder;
}

}  // namespace
}  // namespace orvel::platform
