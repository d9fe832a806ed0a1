// Claude's data folders and the Claude Desktop accounts, over homes made of
// temporary folders in the Windows and the Linux shape.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <string>
#include <vector>

#include "desktop/claude_data.hpp"
#include "support/fake_claude.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using test::ClaudeHome;

// Matching is by exact vector equality, so the test pins order and repeats alike: the two home
// variables first, then each package folder with Roaming ahead of Local.
TEST(ClaudeFolders, ProjectFoldersInTheirOrderWithDuplicatesKept) {
    // USERPROFILE and HOME name the same folder, so it is listed twice.
    ClaudeHome home({"Users/me", "Users/me", "Users/me/AppData/Roaming", "Users/me/AppData/Local"});
    home.make("Users/me/.claude/projects");
    const std::string store = "Users/me/AppData/Local/Packages/Claude_pzs8sxrjxfjjc/LocalCache/";
    home.make(store + "Roaming/.claude/projects");
    home.make(store + "Local/.claude/projects");
    // Not Claude's package: no underscore, other case.
    home.make("Users/me/AppData/Local/Packages/ClaudeBeta/LocalCache/Roaming/.claude/projects");
    home.make("Users/me/AppData/Local/Packages/claude_lower/LocalCache/Roaming/.claude/projects");
    // A plain file whose name does fit the package pattern. It has no LocalCache beneath it, so it
    // must add nothing to the list and must not break the scan.
    home.write("Users/me/AppData/Local/Packages/Claude_file", "not a folder");

    EXPECT_EQ(claude_code_project_dirs(),
              (std::vector<fs::path>{home.at("Users/me/.claude/projects"), home.at("Users/me/.claude/projects"),
                                     home.at(store + "Roaming/.claude/projects"),
                                     home.at(store + "Local/.claude/projects")}));
}

TEST(ClaudeFolders, SessionFoldersInTheirOrderAndOnlyThoseThatExist) {
    ClaudeHome home({"Users/me", "Users/me", "Users/me/AppData/Roaming", "Users/me/AppData/Local"});
    // Checked before any folder is made: the variables are set, but a candidate that isn't on disk
    // is left out.
    EXPECT_TRUE(claude_desktop_dirs().empty());
    const std::string store = "Users/me/AppData/Local/Packages/Claude_x/LocalCache/";
    // These are made in the reverse of the expected order, so the result can't pass by following
    // the order of creation.
    home.make(store + "Roaming/Claude/claude-code-sessions");
    home.make(store + "Local/Claude/claude-code-sessions");  // the Store app keeps them in Roaming only
    home.make("Users/me/Library/Application Support/Claude/claude-code-sessions");
    home.make("Users/me/AppData/Roaming/Claude/claude-code-sessions");

    // Both home variables name Users/me here too, yet the Library folder is expected once, unlike
    // the project folders, which keep the repeat. Accounts are merged over this list, so a
    // repeated folder could count its chats twice.
    EXPECT_EQ(claude_desktop_dirs(),
              (std::vector<fs::path>{home.at("Users/me/AppData/Roaming/Claude/claude-code-sessions"),
                                     home.at("Users/me/Library/Application Support/Claude/claude-code-sessions"),
                                     home.at(store + "Roaming/Claude/claude-code-sessions")}));
}

TEST(ClaudeFolders, LinuxHomeAndMissingOrEmptyVariables) {
    ClaudeHome home(test::k_linux_home);
    home.make("home/me/.claude/projects");
    home.make("home/me/.config/Claude/claude-code-sessions");
    EXPECT_EQ(claude_code_project_dirs(), std::vector<fs::path>{home.at("home/me/.claude/projects")});
    EXPECT_EQ(claude_desktop_dirs(), std::vector<fs::path>{home.at("home/me/.config/Claude/claude-code-sessions")});

    // An empty variable must not become a folder relative to where we run.
    test::ScopedEnv empty_home("HOME", "");
    // The folders made above are still on disk, so only the empty variable can account for the
    // empty lists.
    EXPECT_TRUE(claude_code_project_dirs().empty());
    EXPECT_TRUE(claude_desktop_dirs().empty());
}

TEST(ClaudeFolders, FolderEntriesAreSubFoldersOnly) {
    ClaudeHome home(test::k_linux_home);
    home.make("list/a");
    home.write("list/file.json", "{}");
    EXPECT_EQ(folder_entries(home.at("list")), std::vector<fs::path>{home.at("list/a")});
    // A missing path, or a path that is a file, gives an empty list and not an exception, so
    // callers can pass candidates without checking them first.
    EXPECT_TRUE(folder_entries(home.at("missing")).empty());
    EXPECT_TRUE(folder_entries(home.at("list/file.json")).empty());
}

TEST(ClaudeFolders, LastKnownAccountFromTheConfigBesideTheSessionFolder) {
    struct Case {
        const char* config;  // none: no file
        std::optional<std::string> account;
    };
    // Only a string under the expected key of a top-level object gives an account. A wrong type,
    // null, a missing key, an array, broken JSON and an absent file all end in nullopt.
    const Case cases[] = {
        {R"({"lastKnownAccountUuid": "acc-1", "other": 1})", "acc-1"},
        {R"({"lastKnownAccountUuid": 12})", std::nullopt},
        {R"({"lastKnownAccountUuid": null})", std::nullopt},
        {R"({"somethingElse": "acc-1"})", std::nullopt},
        {R"(["acc-1"])", std::nullopt},
        {"{not json", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case gets its own home, so a config.json from an earlier case can't stand in for
        // the one the last case leaves out.
        ClaudeHome home(test::k_linux_home);
        auto sessions = home.make("Claude/claude-code-sessions");
        if (c.config) home.write("Claude/config.json", c.config);
        // The message picks a fixed text when there is no config, since streaming a null char
        // pointer is not allowed.
        EXPECT_EQ(last_known_account(sessions), c.account) << (c.config ? c.config : "(no file)");
    }
}

TEST(ClaudeFolders, AnAccountIdThatCouldNameAnotherFolderIsNoAccount) {
    // Two dots in a row are refused anywhere, even in "a..b", while single dots pass. The id with
    // a zero byte needs its length of 3 spelled out: built from the literal alone it would stop at
    // "a" and no longer test the byte.
    const std::pair<std::string, bool> cases[] = {
        {"4b1c-acc", true},   {"", false},          {"..", false},
        {"a/../b", false},    {"a\\b", false},      {std::string("a\0b", 3), false},
        {"a..b", false},      {"name.with.dots", true},
    };
    for (const auto& [id, usable] : cases) EXPECT_EQ(is_usable_account_id(id), usable) << id;

    ClaudeHome home(test::k_linux_home);
    auto sessions = home.make("Claude/claude-code-sessions");
    home.write("Claude/config.json", R"({"lastKnownAccountUuid": "../../elsewhere"})");
    // An empty choice falls back to the config's account, and that id has to pass the same check:
    // "../../elsewhere" is refused, so no account is left.
    EXPECT_EQ(account_for_session_dir("", sessions), std::nullopt);
    EXPECT_EQ(account_for_session_dir("chosen-acc", sessions), "chosen-acc");
    EXPECT_EQ(account_for_session_dir("../x", sessions), std::nullopt);
    // The same call as the first one now gives "acc-2", so the config is read again on each call
    // and an earlier result must not be cached.
    home.write("Claude/config.json", R"({"lastKnownAccountUuid": "acc-2"})");
    EXPECT_EQ(account_for_session_dir("", sessions), "acc-2");
}

// A Claude Desktop chat file of an account.
std::string chat(const std::string& fields) { return "{" + fields + "}"; }

TEST(ClaudeAccounts, CountedMergedAndNewestFirst) {
    ClaudeHome home({"Users/me", "Users/me", "Users/me/AppData/Roaming", nullptr});
    const std::string first = "Users/me/AppData/Roaming/Claude/claude-code-sessions/";
    const std::string second = "Users/me/.config/Claude/claude-code-sessions/";
    home.write("Users/me/AppData/Roaming/Claude/config.json", R"({"lastKnownAccountUuid": "acc-b"})");

    // acc-a: counted chats and the ones that don't count.
    home.write(first + "acc-a/org/1.json", chat(R"("title": "one", "lastActivityAt": 5000)"));
    // The chat still counts, but its fractional time doesn't. Taken as 9000 it would put acc-a
    // ahead of acc-c, whose newest is 7000.
    home.write(first + "acc-a/org/2.json", chat(R"("title": "two", "lastActivityAt": 9000.5)"));  // counts as 0
    // The entries that must not count carry times far above 7000, so letting one in would change
    // the order as well as the number of chats.
    home.write(first + "acc-a/org/3.json", chat(R"("title": "old", "isArchived": true, "lastActivityAt": 99999)"));
    home.write(first + "acc-a/org/4.json", chat(R"("lastActivityAt": 88888)"));  // no title
    home.write(first + "acc-a/org/5.json", chat(R"("title": 7, "lastActivityAt": 77777)"));
    home.write(first + "acc-a/org/6.json", "not json");
    // This is the largest unsigned 64-bit value and doesn't fit a signed one. The chat counts, but
    // its time must neither win nor wrap round.
    home.write(first + "acc-a/org/7.json", chat(R"("title": "big", "lastActivityAt": 18446744073709551615)"));
    home.write(first + "acc-a/org/8.json", chat(R"("title": "neg", "lastActivityAt": -40)"));
    // Chats are looked for one level below the account, as in acc-a/org/1.json, so a file directly
    // in the account's folder is ignored.
    home.write(first + "acc-a/loose.json", chat(R"("title": "not in a sub-folder", "lastActivityAt": 66666)"));
    // acc-b: every chat archived; signed in last.
    home.write(first + "acc-b/org/1.json", chat(R"("title": "gone", "isArchived": true, "lastActivityAt": 3)"));
    // acc-c under both session folders: merged.
    home.write(first + "acc-c/org/1.json", chat(R"("title": "c1", "lastActivityAt": 1000)"));
    // Same relative path as the file in the first folder, but a different chat: merging adds up
    // the chats and doesn't match them by file name.
    home.write(second + "acc-c/org/1.json", chat(R"("title": "c2", "lastActivityAt": 7000)"));
    // An explicit false counts like a missing isArchived, and a missing lastActivityAt leaves the
    // account's newest time at 7000.
    home.write(second + "acc-c/other/2.json", chat(R"("title": "c3", "isArchived": false)"));

    auto accounts = claude_accounts();
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_EQ(accounts[0].id, "acc-c");
    EXPECT_EQ(accounts[0].chats, 3u);
    EXPECT_EQ(accounts[0].last_activity, 7000);
    EXPECT_FALSE(accounts[0].signed_in);
    EXPECT_EQ(accounts[1].id, "acc-a");
    // Files 1, 2, 7 and 8 count. The archived one, those without a text title, the broken one and
    // the loose one don't.
    EXPECT_EQ(accounts[1].chats, 4u);
    EXPECT_EQ(accounts[1].last_activity, 5000);
    // An account with no countable chat is still listed, with the time 0, which sorts it last even
    // though it is the signed-in one.
    EXPECT_EQ(accounts[2].id, "acc-b");
    EXPECT_EQ(accounts[2].chats, 0u);
    EXPECT_EQ(accounts[2].last_activity, 0);
    EXPECT_TRUE(accounts[2].signed_in);
}

TEST(ClaudeAccounts, WhatIsNoChatFileIsPassedOverAtOnce) {
    ClaudeHome home({nullptr, "home/me", nullptr, nullptr});
    const std::string org = "home/me/.config/Claude/claude-code-sessions/acc/org/";
    home.write(org + "1.json", chat(R"("title": "one", "lastActivityAt": 5)"));
    // A pipe nobody writes to, and a file far too large to be a chat.
    ASSERT_EQ(::mkfifo(home.at(org + "2.json").c_str(), 0600), 0);
    // Growing the file writes no data, so where the file system supports sparse files the 10 GiB
    // take up almost no disk space.
    std::filesystem::resize_file(home.write(org + "3.json", ""), 10ULL * 1024 * 1024 * 1024);
    auto started = std::chrono::steady_clock::now();
    auto accounts = claude_accounts();
    // Opening a pipe for reading normally waits for a writer, so a scan that opened it would hang
    // here and never reach this check. The limit itself catches reading the huge file.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].chats, 1u);
}

TEST(ClaudeAccounts, SignedInInEitherFolderCountsAndNoFoldersGiveNone) {
    ClaudeHome home({nullptr, "home/me", "roaming", nullptr});
    EXPECT_TRUE(claude_accounts().empty());
    home.write("home/me/.config/Claude/config.json", R"({"lastKnownAccountUuid": "acc"})");
    // The config lies beside the other session folder only, so this copy of acc is not signed in
    // by itself. Merging must keep a true from either side, whichever is scanned first.
    home.make("roaming/Claude/claude-code-sessions/acc");
    home.make("home/me/.config/Claude/claude-code-sessions/acc");
    auto accounts = claude_accounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_TRUE(accounts[0].signed_in);
}

}  // namespace
}  // namespace orvel
