// Where the scan for AI apps looks on Linux: a fake /proc view, desktop
// entries in two XDG data folders, and programs on PATH.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "platform/app_sources.hpp"
#include "support/temp_dir.hpp"

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;

// The permissions are set after writing, so the umask has no say in them. By default the file is
// not executable, which the PATH test relies on.
void write(const fs::path& file, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, perms);
}

TEST(RunningPrograms, NamesAndProgramFilesOfEveryProcess) {
    test::TempDir proc;
    write(proc.path() / "1" / "comm", "systemd\n");
    // The length is given because the arguments are separated by zero bytes, at the first of which
    // a plain C string would end: 10 + 1 + 6 + 1 = 18.
    write(proc.path() / "1" / "cmdline", std::string("/sbin/init\0splash\0", 18));
    write(proc.path() / "200" / "comm", "Claude\n");
    write(proc.path() / "200" / "cmdline", std::string("/opt/Claude/claude\0--type=renderer\0", 35));
    write(proc.path() / "201" / "comm", "ollama\n");  // a kernel thread-like entry: no command line
    write(proc.path() / "202" / "comm", "LM Studio\n");
    write(proc.path() / "202" / "cmdline", std::string("/opt/LM Studio/LM-Studio.AppImage\0", 34));
    // Only folders named by a number are processes; without that rule this name would join the
    // list, as self has a comm file too.
    write(proc.path() / "self" / "comm", "not-a-pid\n");
    write(proc.path() / "meminfo", "MemTotal: 1 kB\n");

    auto names = running_program_names(proc.path());
    std::sort(names.begin(), names.end());
    // Names are lowered before duplicates go, so "Claude" from comm and "claude" from the program
    // file become one. Process 1 gives two names, since they differ. Of the command line only the
    // first argument counts: "splash" is absent, and the blank in "/opt/LM Studio" splits nothing.
    EXPECT_EQ(names, (std::vector<std::string>{"claude", "init", "lm studio", "lm-studio.appimage", "ollama", "systemd"}));
    EXPECT_TRUE(running_program_names(proc.path() / "missing").empty());
}

TEST(InstalledApps, DesktopEntriesOfTheDataFolders) {
    test::TempDir home_data, system_data;
    // The comment before the group and the second group after it are traps: a reader that took the
    // last Name in the file would report "Not me".
    auto entry = [](const std::string& body) { return "# made by hand\n[Desktop Entry]\n" + body + "\n[Desktop Action x]\nName=Not me\n"; };
    write(home_data.path() / "applications" / "claude.desktop", entry("Type=Application\nName=Claude (mine)"));
    // An entry in an earlier folder stands for the same file name in later ones, even when hidden.
    // So the system's gone.desktop must not bring the program back.
    write(home_data.path() / "applications" / "gone.desktop", entry("Type=Application\nName=Gone\nHidden=true"));
    write(system_data.path() / "applications" / "claude.desktop", entry("Type=Application\nName=Claude"));
    write(system_data.path() / "applications" / "gone.desktop", entry("Type=Application\nName=Gone for good"));
    write(system_data.path() / "applications" / "link.desktop", entry("Type=Link\nName=ChatGPT website"));
    // Carriage returns, blanks around the equals sign and a translated name must not disturb the
    // reading, and \s stands for a space. The entry is found although it lies in a subfolder.
    write(system_data.path() / "applications" / "vendor" / "lm.desktop",
          entry("Name[de]=LM Studio DE\r\nType = Application\r\nName = LM\\sStudio \r"));
    write(system_data.path() / "applications" / "noname.desktop", entry("Type=Application"));
    write(system_data.path() / "applications" / "readme.txt", "Name=Cursor");

    // A missing folder in the middle must not stop the search before the system's folder is read.
    auto apps = installed_apps({home_data.path(), system_data.path() / "missing", system_data.path()});
    std::vector<std::string> names;
    for (const auto& app : apps) {
        names.push_back(app.name);
        EXPECT_EQ(app.kind, "installed program");
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Claude (mine)", "LM Studio"}));
}

TEST(InstalledApps, DataFoldersFollowTheXdgVariables) {
    test::ScopedEnv home("HOME", "/home/me");
    {
        test::ScopedEnv data_home("XDG_DATA_HOME", nullptr);
        test::ScopedEnv data_dirs("XDG_DATA_DIRS", nullptr);
        EXPECT_EQ(xdg_data_dirs(), (std::vector<fs::path>{"/home/me/.local/share", "/usr/local/share", "/usr/share"}));
    }
    test::ScopedEnv data_home("XDG_DATA_HOME", "/d/home");
    // The empty item and the relative one are dropped, and the order of the rest is kept, since it
    // decides which entry wins.
    test::ScopedEnv data_dirs("XDG_DATA_DIRS", "/d/one::relative:/d/two");
    EXPECT_EQ(xdg_data_dirs(), (std::vector<fs::path>{"/d/home", "/d/one", "/d/two"}));
}

TEST(FindOnPath, TheFirstFolderWithAnExecutableFile) {
    test::TempDir first, second, third;
    const auto exec = fs::perms::owner_all;
    write(first.path() / "claude", "not executable");
    // Folders usually carry the execute bit as well, so testing permissions alone would accept
    // this one.
    fs::create_directories(first.path() / "ollama");  // a folder of that name
    write(second.path() / "claude", "#!/bin/sh\n", exec);
    write(third.path() / "claude", "#!/bin/sh\n", exec);
    write(third.path() / "ollama", "#!/bin/sh\n", exec);
    // The double colon makes an empty item, which must not end the search: both programs are found
    // after it.
    std::string path = first.path().string() + "::" + second.path().string() + ":" + third.path().string();
    test::ScopedEnv env("PATH", path.c_str());
    EXPECT_EQ(find_on_path("claude"), second.path() / "claude");
    EXPECT_EQ(find_on_path("ollama"), third.path() / "ollama");
    EXPECT_EQ(find_on_path("nobody"), std::nullopt);
    // With PATH unset there is no fallback to built-in folders.
    test::ScopedEnv no_path("PATH", nullptr);
    EXPECT_EQ(find_on_path("claude"), std::nullopt);
}

}  // namespace
}  // namespace orvel::platform
