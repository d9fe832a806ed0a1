// The Claude Code session list and the folder browser, over homes made of
// temporary folders.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/claude_code/folders.hpp"
#include "desktop/claude_code/sessions.hpp"
#include "support/fake_claude.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ClaudeHome;

// A transcript line of a user message.
std::string user_line(const json& content, bool meta = false) {
    // The content is taken as JSON because a transcript holds either a plain string or an array of
    // blocks, and the tests also pass a number. dump() escapes line breaks inside the text, so the
    // result is always one line.
    json line{{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}};
    if (meta) line["isMeta"] = true;
    return line.dump();
}

// Takes milliseconds since the Unix epoch. File times run on their own clock, whose epoch may
// differ, so the value is converted before it is set.
void set_written(const fs::path& file, std::int64_t ms) {
    auto sys = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    fs::last_write_time(file, std::chrono::file_clock::from_sys(sys));
}

TEST(ClaudeCodeSessions, ProjectFolderNamesDecode) {
    // A letter followed by "--" and more text is a Windows drive: "C--Users-me-app" gives "C:\"
    // and then a backslash for each hyphen. Otherwise each hyphen becomes a slash. "C--" has
    // nothing after the drive and "1" is no letter, so both take the slash form.
    const std::pair<std::string, std::string> cases[] = {
        {"C--Users-me-app", "C:\\Users\\me\\app"},
        {"C--Users-me-my-app", "C:\\Users\\me\\my\\app"},  // hyphens of real names are lost
        {"d--x", "d:\\x"},
        {"-home-me-app", "/home/me/app"},
        {"C--", "C//"},  // too short for the drive form
        {"1--x", "1//x"},
        {"plain", "plain"},
    };
    for (const auto& [name, folder] : cases) EXPECT_EQ(decode_project_folder(name), folder) << name;
}

TEST(ClaudeCodeSessions, TitleIsTheFirstRealUserText) {
    // One character over the limit, so the title must come back cut to 60.
    const std::string sixty_one(61, 'x');
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> title;
    };
    // Lines are tried in order until one gives a title. Meta lines, the caveat, command markup and
    // blank text are passed over, and so are lines of other types or that aren't JSON. Text blocks
    // are joined with a space and other blocks left out; only the first line of the text is kept.
    // When nothing qualifies, there is no title.
    const Case cases[] = {
        {{user_line("  Fix the build  ")}, "Fix the build"},
        {{user_line("Caveat: the messages below"), user_line("<command-name>/clear</command-name>"),
          user_line("Real question")},
         "Real question"},
        {{user_line(json::array({{{"type", "image"}, {"source", "..."}}, {{"type", "text"}, {"text", "Look at this"}}}))},
         "Look at this"},
        {{user_line(json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}))}, "a b"},
        {{user_line("First line\nsecond\nthird")}, "First line"},
        {{user_line(sixty_one)}, std::string(60, 'x')},
        {{user_line("meta text", true), user_line("after meta")}, "after meta"},
        {{R"({"type":"assistant","message":{"content":"hi"}})", "not json", "", user_line("  ")}, std::nullopt},
        {{user_line(42)}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(transcript_title(c.lines), c.title) << c.lines.back();
}

// A Linux home with Claude Code's projects folder and Claude Desktop's
// session folder, and transcripts written into them.
class SessionList : public ::testing::Test {
protected:
    // Makes both folders up front, so a test that writes no desktop session still has an empty
    // folder there to be searched.
    SessionList() : home(test::k_linux_home) {
        projects = home.make("home/me/.claude/projects");
        desktop = home.make("home/me/.config/Claude/claude-code-sessions");
    }

    // Writes one transcript with a chosen time and returns its path. The time is set last, because
    // writing the file would replace it with the current one.
    fs::path transcript(const std::string& project, const std::string& id, const std::vector<std::string>& lines,
                        std::int64_t written_ms) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        auto file = home.write("home/me/.claude/projects/" + project + "/" + id + ".jsonl", text);
        set_written(file, written_ms);
        return file;
    }

    ClaudeHome home;
    fs::path projects, desktop;
};

TEST_F(SessionList, ListedNewestFirstWithoutDesktopOwnedOrUntitledOnes) {
    transcript("C--Users-me-app", "old", {user_line("Old one")}, 1'000'000);
    auto newest = transcript("-home-me-web", "new", {user_line("New one")}, 3'000'000);
    transcript("-home-me-web", "mid", {user_line("Middle")}, 2'000'000);
    // This one and the next have the latest times of all, so either would head the list if it
    // weren't left out: the first for having no user text, the second for belonging to Claude
    // Desktop.
    transcript("-home-me-web", "untitled", {R"({"type":"assistant"})"}, 4'000'000);
    transcript("-home-me-web", "desktop-owned", {user_line("From the app")}, 5'000'000);
    // A session counts as Claude Desktop's own when its id appears as cliSessionId in a file
    // there. The file lies three folders down, so the search has to go below the account's folder.
    home.write("home/me/.config/Claude/claude-code-sessions/acc/org/deep/s.json",
               R"({"cliSessionId": "desktop-owned", "title": "x"})");
    home.write("home/me/.claude/projects/-home-me-web/notes.txt", "not a transcript");
    // Right ending, but nothing before it that could serve as an id.
    home.write("home/me/.claude/projects/-home-me-web/.jsonl", user_line("no id") + "\n");
    // Only the first projects folder is read.
    home.write("elsewhere/.claude/projects/-x/other.jsonl", user_line("elsewhere") + "\n");

    // Of the eight files written, three are left, ordered by write time: 3,000,000, 2,000,000 and
    // 1,000,000.
    auto sessions = list_cli_sessions();
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0].id, "new");
    EXPECT_EQ(sessions[0].title, "New one");
    EXPECT_EQ(sessions[0].folder, "/home/me/web");
    EXPECT_EQ(sessions[0].path, newest);
    EXPECT_EQ(sessions[0].time, 3'000'000);
    EXPECT_EQ(sessions[1].id, "mid");
    EXPECT_EQ(sessions[2].id, "old");
    EXPECT_EQ(sessions[2].folder, "C:\\Users\\me\\app");

    // Looking up one id follows the same rules as the list, so a chat of Claude Desktop's isn't
    // found by its id either. Ids are compared with their case.
    EXPECT_EQ(find_cli_session("mid")->title, "Middle");
    EXPECT_FALSE(find_cli_session("desktop-owned"));
    EXPECT_FALSE(find_cli_session("MID"));
}

TEST_F(SessionList, TitleOnlyFromTheFirstSixtyLines) {
    std::vector<std::string> lines(60, R"({"type":"progress"})");
    lines.push_back(user_line("too late"));
    transcript("-p", "late", lines, 1000);
    lines.erase(lines.begin());
    transcript("-p", "in-time", lines, 1000);
    auto sessions = list_cli_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].id, "in-time");
}

TEST_F(SessionList, RecentForLessThanTwoMinutes) {
    // The current time is passed in, so the limit can be tested to the millisecond without the
    // real clock.
    const std::int64_t now = 10'000'000;
    // 119,999 ms ago is still recent, and exactly 120,000 ms ago is idle. A file dated five
    // seconds ahead counts as recent too, and being the newest it comes first: the order is c, a,
    // b.
    transcript("-p", "a", {user_line("just now")}, now - 119'999);
    transcript("-p", "b", {user_line("two minutes")}, now - 120'000);
    transcript("-p", "c", {user_line("ahead")}, now + 5'000);
    auto list = cli_chat_list(now)["chats"];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (json{{"folder", "/p"}, {"id", "c"}, {"lastActivity", now + 5'000}, {"status", "Recent"},
                             {"title", "ahead"}}));
    EXPECT_EQ(list[1]["status"], "Recent");
    EXPECT_EQ(list[2]["status"], "Idle");
}

TEST(ClaudeCodeSessionsEmpty, NoProjectsFolderGivesNoSessions) {
    // Nothing is written into this home, so there is no projects folder. That must give an empty
    // list and not an error, as on a PC where Claude Code never ran.
    ClaudeHome home(test::k_windows_home);
    EXPECT_TRUE(list_cli_sessions().empty());
    EXPECT_EQ(cli_chat_list(0), (json{{"chats", json::array()}}));
}

TEST(ClaudeCodeFolders, BrowsingListsRealVisibleFoldersByNameWithoutCase) {
    ClaudeHome home(test::k_linux_home);
    // The name with a leading dot and the one with a leading "$" must be missing from the answer,
    // and so must the file and the link made below. That leaves four of the six folders.
    for (const char* name : {"beta", "Alpha", "gamma", ".hidden", "$Recycle.Bin", "alpha2"}) home.make("drive/" + std::string(name));
    home.write("drive/file.txt", "x");
    fs::create_directory_symlink(home.at("drive/beta"), home.at("drive/link-to-beta"));
    std::string drive = home.at("drive").string();

    // The path is trimmed, while the chosen folder is handed back as given: "/chosen" needn't
    // exist.
    auto answer = cli_folder_choices("  " + drive + "\t", "/chosen");
    EXPECT_EQ(answer["chosen"], "/chosen");
    EXPECT_EQ(answer["path"], drive);
    EXPECT_EQ(answer["parent"], home.root().string());
    std::vector<std::string> names;
    for (const auto& f : answer["folders"]) names.push_back(f["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta", "gamma"}));
    EXPECT_EQ(answer["folders"][0]["path"], (home.at("drive") / "Alpha").string());

    // A trailing separator is no level of its own.
    EXPECT_EQ(cli_folder_choices(drive + "/", "")["parent"], home.root().string());
    // The root has nothing above it, so its parent is empty and doesn't point back at itself.
    EXPECT_EQ(cli_folder_choices("/", "")["parent"], "");
    // A missing folder still has a parent, so the person can step back to a place that exists.
    auto missing = cli_folder_choices(drive + "/missing", "");
    EXPECT_EQ(missing["folders"], json::array());
    EXPECT_EQ(missing["parent"], drive);
}

TEST(ClaudeCodeFolders, StartingPlacesOnceEachEndingWithTheDriveRoots) {
    // A home whose path decodes back from a project folder's name.
    test::PlainFolder home;
    // With USERPROFILE unset, HOME alone decides where the home is, whatever the machine running
    // the test has set.
    test::ScopedEnv no_profile("USERPROFILE", nullptr);
    test::ScopedEnv home_env("HOME", home.path().c_str());
    auto me = home.path();
    fs::create_directories(me / "Desktop");
    fs::create_directories(me / "Documents");  // no Downloads: left out
    fs::create_directories(me / "work");
    // Sessions that worked in Documents (listed already), in a folder of
    // their own (twice) and in one that is gone.
    auto write_session = [&](const std::string& suffix, const std::string& id, std::int64_t written) {
        auto dir = me / ".claude" / "projects" / (home.project_name() + suffix);
        fs::create_directories(dir);
        std::ofstream(dir / (id + ".jsonl")) << user_line("hi") << "\n";
        set_written(dir / (id + ".jsonl"), written);
    };
    write_session("-Documents", "s1", 4000);
    write_session("-work", "s2", 3000);
    write_session("-work", "s3", 2000);
    write_session("-gone", "s4", 1000);

    // A blank path asks for the starting places instead of a folder's content, so path and parent
    // are both empty.
    auto answer = cli_folder_choices("   ", "");
    EXPECT_EQ(answer["path"], "");
    EXPECT_EQ(answer["parent"], "");
    // The home places come first, then the folders sessions worked in, then the root. Documents
    // was listed already and work has two sessions, yet each appears once; the folder that is gone
    // is left out.
    json expected = json::array({{{"name", "Home"}, {"path", me.string()}},
                                 {{"name", "Desktop"}, {"path", (me / "Desktop").string()}},
                                 {{"name", "Documents"}, {"path", (me / "Documents").string()}},
                                 {{"name", "work"}, {"path", (me / "work").string()}},
                                 {{"name", "/"}, {"path", "/"}}});
    EXPECT_EQ(answer["folders"], expected);

    // Without a profile folder the four home places are left out.
    test::ScopedEnv no_home("HOME", nullptr);
    // work disappears as well, since the transcripts that named it are found through the home.
    // Only the root is left.
    EXPECT_EQ(cli_folder_choices("", "")["folders"], (json::array({{{"name", "/"}, {"path", "/"}}})));
}

}  // namespace
}  // namespace orvel
