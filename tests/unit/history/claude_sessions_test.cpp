// Claude Desktop's session index over a home made of temporary folders: two
// session folders (APPDATA's and HOME's), two accounts, archived and
// duplicate chats, loose titles, and transcripts in two projects folders.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "history/claude_sessions.hpp"
#include "history/history_answer.hpp"
#include "history/text_copies.hpp"
#include "support/fake_claude.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests write session entries and transcripts into two homes and check how a title or a
// session id leads to a session, a transcript path and at last to messages. entry() and
// transcript() choose the folder, and the functions under test search both homes. Listing merges
// entries by id and keeps the newest, while finding by title ranks by match level first and time
// second. The later tests join these lookups into history answers, their error texts and text
// copies.
constexpr test::HomeShape k_both_homes{"Users/me", "home/me", "Users/me/AppData/Roaming", nullptr};
// These four paths repeat the folders of the shape above. Changing one side alone would put files
// where the lookups don't search.
const std::string k_roaming_sessions = "Users/me/AppData/Roaming/Claude/claude-code-sessions/";
const std::string k_home_sessions = "home/me/.config/Claude/claude-code-sessions/";
const std::string k_windows_projects = "Users/me/.claude/projects/";
const std::string k_home_projects = "home/me/.claude/projects/";

// The time is JSON so that tests can pass a fraction or a number too large for a signed 64-bit
// integer.
json chat(const std::string& title, const std::string& id, json at) {
    return json{{"title", title}, {"cliSessionId", id}, {"lastActivityAt", std::move(at)}};
}

// The message carries no role of its own; the answers further down still say "user", which the
// line's type supplies.
std::string transcript_of(const std::vector<std::string>& texts) {
    std::string lines;
    for (const auto& text : texts)
        lines += json{{"type", "user"}, {"timestamp", "t"}, {"message", {{"content", text}}}}.dump() + "\n";
    return lines;
}

class ClaudeIndex : public ::testing::Test {
protected:
    ClaudeIndex() : home(k_both_homes) {}

    // One session file of `account` in the APPDATA session folder (or HOME's).
    void entry(const std::string& account, const std::string& file, const json& value, bool roaming = true) {
        home.write((roaming ? k_roaming_sessions : k_home_sessions) + account + "/group/" + file, value.dump());
    }
    void transcript(const std::string& projects, const std::string& project, const std::string& id,
                    const std::string& text) {
        home.write(projects + project + "/" + id + ".jsonl", text);
    }
    // The order is kept, so comparing the result also checks how the sessions were sorted.
    static std::vector<std::string> ids(const std::vector<ClaudeSession>& sessions) {
        std::vector<std::string> out;
        for (const auto& s : sessions) out.push_back(s.cli_session_id);
        return out;
    }

    test::ClaudeHome home;
};

TEST_F(ClaudeIndex, ListsOneSessionPerIdNewestFirstAndSkipsWhatDoesntCount) {
    // The two entries share an id but lie in different session folders. The later time, 9 against
    // 5, decides which title the merged session gets.
    entry("acc1", "a.json", chat("Old name", "s-dup", 5));
    entry("acc1", "b.json", chat("New name", "s-dup", 9), false);
    entry("acc1", "c.json", chat("Middle", "s-mid", 7));
    // With the time 99 this chat would lead the list if archived chats counted.
    entry("acc1", "d.json", json{{"title", "Archived"}, {"cliSessionId", "s-arch"}, {"lastActivityAt", 99},
                                 {"isArchived", true}});
    // Without a session id there is nothing to list, but the title still shows up in the activity
    // map with its time of 50.
    entry("acc1", "e.json", json{{"title", "No session"}, {"lastActivityAt", 50}});
    // A time that isn't a whole number drops the entry from both the list and the activity map.
    // Finding a transcript by title is more lenient, as a later test shows.
    entry("acc1", "f.json", chat("Fraction", "s-frac", 1.5));
    // The number is 2^63, one more than a signed 64-bit integer can hold. It is parsed from text
    // and the entry is left out instead of wrapping to a negative time.
    entry("acc1", "g.json", chat("Too large", "s-big", json::parse("9223372036854775808")));
    entry("acc1", "h.json", chat("Empty id", "", 3));
    entry("acc1", "i.json", json::array({chat("In a list", "s-list", 3)}));
    entry("acc1", "j.json", chat("Untimed", "s-zero", 0));
    entry("acc1", "k.json", chat("Negative", "s-neg", -4));
    // This file is cut off in the middle of its JSON; it is passed over and the entries beside it
    // are still read.
    home.write(k_roaming_sessions + "acc1/group/broken.json", "{\"title\": ");
    home.write(k_roaming_sessions + "acc1/group/plain.txt", chat("Any extension", "s-txt", 6).dump());

    auto sessions = list_claude_sessions("");
    ASSERT_EQ(sessions.size(), 5u);
    EXPECT_EQ(sessions[0].cli_session_id, "s-dup");
    EXPECT_EQ(sessions[0].title, "New name");
    EXPECT_EQ(sessions[0].last_activity_at, 9);
    EXPECT_EQ(sessions[1].cli_session_id, "s-mid");
    EXPECT_EQ(sessions[2].cli_session_id, "s-txt") << "every entry counts here, whatever its extension";
    // Times of 0 or less keep the first title and the time 0.
    for (std::size_t i = 3; i < 5; ++i) EXPECT_EQ(sessions[i].last_activity_at, 0) << sessions[i].cli_session_id;
    // The last two sessions both have the time 0, so their order isn't relied on and the ids are
    // sorted before they are compared.
    auto rest = ids({sessions.begin() + 3, sessions.end()});
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"s-neg", "s-zero"}));
    EXPECT_EQ(title_for_session("s-neg", ""), "Negative");

    // Activity is keyed by title and not merged by id, so "Old name" and "New name" both appear
    // although they belong to one session. Archived, fractional, oversized and listed-in-an-array
    // entries stay out.
    auto activity = claude_session_activity("");
    EXPECT_EQ(activity, (std::map<std::string, std::int64_t>{{"Any extension", 6},
                                                             {"Empty id", 3},
                                                             {"Middle", 7},
                                                             {"Negative", 0},
                                                             {"New name", 9},
                                                             {"No session", 50},
                                                             {"Old name", 5},
                                                             {"Untimed", 0}}));

    EXPECT_EQ(title_for_session("s-dup", ""), "New name");
    EXPECT_EQ(title_for_session("s-arch", ""), std::nullopt);
    EXPECT_EQ(title_for_session("S-DUP", ""), std::nullopt) << "ids compare byte for byte";
}

TEST_F(ClaudeIndex, ReadsOnlyTheChosenAccount) {
    entry("acc1", "a.json", chat("One", "s1", 1));
    entry("acc2", "b.json", chat("Two", "s2", 2));
    entry("acc2", "c.json", chat("Two again", "s3", 3), false);
    struct Case {
        const char* saved;
        const char* last_known;  // in Claude's config.json; nullptr: no config
        std::vector<std::string> ids;
    };
    // An account that was chosen but isn't there gives nothing; it doesn't fall back to every
    // account. "acc1/../acc1" would resolve to a real folder, so its empty result comes from how
    // the id is written.
    const Case cases[] = {
        {"", nullptr, {"s3", "s2", "s1"}},  // nothing chosen or known: every account
        {"acc1", nullptr, {"s1"}},
        {"acc1", "acc2", {"s1"}},  // the saved choice wins
        {"", "acc2", {"s3", "s2"}},
        {"nobody", nullptr, {}},
        {"", "nobody", {}},
        // Ids that could name another folder are accounts that aren't here.
        {"../acc1", nullptr, {}},
        {"acc1/..", nullptr, {}},
        {"acc1/../acc1", nullptr, {}},
        {"", "..", {}},
    };
    for (const auto& c : cases) {
        for (const auto& folder : {"Users/me/AppData/Roaming/Claude/", "home/me/.config/Claude/"}) {
            // The config of the case before must go, or its account would leak into a case that
            // has none. Removing a file that doesn't exist is no error.
            fs::remove(home.at(std::string(folder) + "config.json"));
            if (c.last_known) home.write(std::string(folder) + "config.json", json{{"lastKnownAccountUuid", c.last_known}}.dump());
        }
        SCOPED_TRACE(std::string(c.saved) + " / " + (c.last_known ? c.last_known : "none"));
        EXPECT_EQ(ids(list_claude_sessions(c.saved)), c.ids);
        // Titles and ids are both unique in this test, so the two counts can be compared directly.
        EXPECT_EQ(claude_session_activity(c.saved).size(), c.ids.size());
    }
    EXPECT_TRUE(account_folders(home.at(k_roaming_sessions), "acc1/../acc1").empty());
}

// Level 0 is the same bytes, level 1 the same text after trimming and ASCII lower-casing, and
// level 2 means that one title begins with the other after full lower-casing and joining of
// spaces. A lower level is the better match.
TEST(LooseTitles, MatchLevels) {
    struct Case {
        const char* title;
        const char* wanted;
        std::optional<int> level;
    };
    // "My Chats" begins with "my chat" although the word goes on, so a match need not end at a
    // word. "école" against "ÉCOLE" needs level 2 because é and É differ in bytes, while "École"
    // differs from "ÉCOLE" in ASCII letters alone and reaches level 1.
    const Case cases[] = {
        {"My Chat", "My Chat", 0},
        {"My Chat", "  my chat ", 1},
        {"  MY CHAT\t", "my chat", 1},
        {"My  Chat about cats", "my chat", 2},
        {"my   chat — draft", "  My Chat ", 2},
        {"my chat", "My Chat about cats", 2},  // the other way round
        {"ÉCOLE Notes", "école", 2},           // full Unicode lower-casing; level 1 is ASCII only
        {"école", "ÉCOLE", 2},
        {"École", "ÉCOLE", 1},  // the É is the same byte sequence in both
        {"My Chats", "my chat", 2},
        {"My Chat", "my cat", std::nullopt},
        {"Other", "my chat", std::nullopt},
        {"", "", 0},
        // An empty or blank title begins every other one; it matches only itself.
        {"", "my chat", std::nullopt},
        {"   ", "my chat", std::nullopt},
        {"My Chat", "", std::nullopt},
        {"My Chat", "  ", std::nullopt},
        {" ", "", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(title_match_level(c.title, c.wanted), c.level) << c.title << " / " << c.wanted;

    // Any run of spaces, tabs or line breaks becomes one space, and the ends are trimmed.
    EXPECT_EQ(loose_title("  Über\t ALLES\n  Ok "), "über alles ok");
    EXPECT_EQ(loose_title(" \t "), "");
}

TEST_F(ClaudeIndex, FindsTheTranscriptOfTheBestMatchingTitle) {
    // Every transcript has its own content, so reading the file found tells which entry won.
    transcript(k_home_projects, "p", "exact", "e\n");
    transcript(k_home_projects, "p", "cased", "c\n");
    transcript(k_home_projects, "p", "loose-old", "lo\n");
    transcript(k_home_projects, "p", "loose-new", "ln\n");
    transcript(k_home_projects, "p", "first", "f\n");
    transcript(k_home_projects, "p", "second", "s\n");
    transcript(k_home_projects, "p", "fraction", "fr\n");

    entry("acc1", "exact.json", chat("My Chat", "exact", 1));
    entry("acc1", "cased.json", chat("my chat", "cased", 100));  // newer, but only level 1
    entry("acc1", "old.json", chat("Plans — draft", "loose-old", 3));
    // Both titles begin with "plans" once their spaces are joined, so they tie at level 2 and the
    // time 4 beats 3.
    entry("acc1", "new.json", chat("plans  — final", "loose-new", 4));
    // This is an exact match and newer than the others, but without a session id it can't lead to
    // a transcript and must not push them aside.
    entry("acc1", "noid.json", json{{"title", "plans"}, {"lastActivityAt", 50}});
    entry("acc1", "txt.txt", chat("plans", "exact", 60));  // not a .json entry: not read here
    entry("acc1", "first.json", chat("Tie", "first", 8));
    entry("acc1", "second.json", chat("Tie", "second", 8), false);  // the HOME session folder comes second
    // The fractional time that keeps a chat out of the session list doesn't stop it from being
    // found here.
    entry("acc1", "fraction.json", chat("Fraction", "fraction", 1.5));
    entry("acc1", "gone.json", chat("Gone", "no-transcript", 1));

    struct Case {
        const char* wanted;
        const char* transcript;  // the file's content, or nullptr for the error
    };
    // "My Chat" is the same bytes as the older entry, so level 0 wins over the newer one. "  MY
    // CHAT " matches both at level 1, and then the time 100 beats 1.
    const Case cases[] = {
        {"My Chat", "e\n"},       {"  MY CHAT ", "c\n"},   {"plans", "ln\n"},
        {"Tie", "f\n"},           {"fraction", "fr\n"},    {"Nothing like it", nullptr},
        {"Gone", nullptr},        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto path = transcript_for_title(c.wanted, "");
        if (!c.transcript) {
            ASSERT_FALSE(path) << c.wanted;
            EXPECT_EQ(path.error(), std::string("Bad connection — couldn't read “") + c.wanted + "” just now");
            continue;
        }
        ASSERT_TRUE(path) << c.wanted << ": " << path.error();
        // An unreadable file becomes "?", which no case expects, so it shows as a mismatch.
        EXPECT_EQ(read_file(*path).value_or("?"), c.transcript) << c.wanted;
    }
}

TEST_F(ClaudeIndex, TranscriptOfASessionIsTheLargestCopy) {
    // The copies of s1 are 6 and 12 bytes long, so size settles it. Those of s2 are 6 bytes each,
    // which leaves the choice to the time of the last write.
    transcript(k_windows_projects, "proj-a", "s1", "small\n");
    transcript(k_home_projects, "proj-b", "s1", "larger copy\n");
    transcript(k_home_projects, "proj-c", "s2", "older\n");
    transcript(k_windows_projects, "proj-d", "s2", "newer\n");
    auto now = fs::file_time_type::clock::now();
    // The times are set by hand because files written one right after the other could end up with
    // times too close to tell apart.
    fs::last_write_time(home.at(k_home_projects + "proj-c/s2.jsonl"), now - std::chrono::hours(2));
    fs::last_write_time(home.at(k_windows_projects + "proj-d/s2.jsonl"), now - std::chrono::hours(1));
    home.make(k_home_projects + "proj-e/s3.jsonl");  // a folder with the name is no transcript

    EXPECT_EQ(transcript_for_session("s1"), home.at(k_home_projects + "proj-b/s1.jsonl"));
    EXPECT_EQ(transcript_for_session("s2"), home.at(k_windows_projects + "proj-d/s2.jsonl"));
    EXPECT_EQ(transcript_for_session("s3"), std::nullopt);
    EXPECT_EQ(transcript_for_session("missing"), std::nullopt);

    // Ids that would reach another file find nothing, even where that file is there.
    transcript(k_home_projects, "proj-b", "a..b", "x\n");
    transcript(k_home_projects, "proj-b", "c:d", "x\n");
    transcript(k_home_projects, "proj-b", "back\\slash", "x\n");
    // From inside a project folder "../top" would reach this file, so finding nothing means that
    // the id was refused.
    home.write(k_home_projects + "top.jsonl", "x\n");
    // The length given to the string keeps the zero byte and the x. Read as a C string it would
    // end after "s1", which is a transcript that exists.
    for (const std::string& id : std::vector<std::string>{"", "a..b", "c:d", "back\\slash", "../top", "proj-b/s1", "..",
                                 std::string("s1\0x", 4)})
        EXPECT_EQ(transcript_for_session(id), std::nullopt) << id;
}

TEST_F(ClaudeIndex, HistoryAnswersOfDesktopChats) {
    transcript(k_home_projects, "p", "s1", transcript_of({"hello", "again"}));
    entry("acc1", "a.json", chat("Greetings", "s1", 4));
    TranscriptCache cache;

    // The id is used and the title is not looked at, so a title that matches nothing does no harm.
    auto by_id = claude_history(cache, "s1", "ignored", 0, true, "");
    ASSERT_TRUE(by_id) << by_id.error();
    EXPECT_EQ((*by_id)["total"], 2);
    auto by_title = claude_history(cache, "", "greetings", 1, false, "");
    ASSERT_TRUE(by_title) << by_title.error();
    EXPECT_EQ((*by_title)["from"], 1);
    EXPECT_EQ((*by_title)["messages"][0]["text"], "again");
    // The same chat reached by title gives the same answer as by id, with steps included and
    // counting from 0.
    auto window = chat_history(cache, "Greetings", 0, "");
    ASSERT_TRUE(window);
    EXPECT_EQ(*window, *by_id);
    auto messages = claude_desktop_messages(cache, "s1");
    ASSERT_TRUE(messages);
    // These messages carry just the time, role and text, without the pictures, sizes and details
    // of the history answers.
    EXPECT_EQ(*messages, (json{{"messages",
                                {{{"at", "t"}, {"role", "user"}, {"text", "hello"}},
                                 {{"at", "t"}, {"role", "user"}, {"text", "again"}}}}}));
    ASSERT_EQ(history_for_title(cache, "GREETINGS", "").value_or(HistoryMessages()).size(), 2u);

    struct Failure {
        Result<json> answer;
        std::string text;
    };
    // The calls run while this array is built, before the loop. The first one shows that an
    // unknown id isn't rescued by a title that does exist, and the third that an account without a
    // folder finds nothing.
    const Failure failures[] = {
        {claude_history(cache, "nope", "Greetings", 0, true, ""), "That chat isn't on this PC any more."},
        {claude_history(cache, "", "Farewells", 0, true, ""), "Bad connection — couldn't read “Farewells” just now"},
        {claude_history(cache, "", "Greetings", 0, true, "acc2"), "Bad connection — couldn't read “Greetings” just now"},
        {chat_history(cache, "Farewells", 0, ""), "Bad connection — couldn't read “Farewells” just now"},
        {claude_desktop_messages(cache, "nope"), "That chat isn't on this PC."},
        {claude_desktop_messages(cache, "../p/s1"), "That chat isn't on this PC."},
    };
    for (const auto& f : failures) {
        ASSERT_FALSE(f.answer) << f.text;
        EXPECT_EQ(f.answer.error(), f.text);
    }
}

// The text copies find Claude Desktop's chats of the chosen account by title.
TEST_F(ClaudeIndex, TextCopiesReadDesktopChatsByTitle) {
    entry("acc1", "a.json", chat("Trip plans", "s-1", 5));
    transcript(k_windows_projects, "p", "s-1", transcript_of({"pack the tent"}));
    test::TestState t;
    auto sources = claude_chat_sources(text_copy_deps(t.state).settings, std::make_shared<TranscriptCache>());
    // Both members are callbacks that can be empty, and calling an empty std::function throws, so
    // they are checked first.
    ASSERT_TRUE(sources->desktop_titles && sources->desktop_chat);
    EXPECT_EQ(sources->desktop_titles(), std::vector<std::string>{"Trip plans"});
    auto messages = sources->desktop_chat("Trip plans");
    ASSERT_TRUE(messages) << messages.error();
    // The title is underlined with as many equals signs as it is long, ten here. The role "user"
    // is written as "You", and a blank line closes the message.
    EXPECT_EQ(chat_text("Trip plans", *messages), "Trip plans\n==========\n\nYou\npack the tent\n\n");
}

}  // namespace
}  // namespace orvel
