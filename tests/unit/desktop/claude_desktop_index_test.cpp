// Claude Desktop's session index as the chat list and the chats named by
// session id read it, over a home of temporary folders.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/claude_desktop/session_index.hpp"
#include "support/fake_claude.hpp"

namespace orvel {
namespace {

using nlohmann::json;

// Relative to the temporary home and ending in a slash, so a test only appends
// "account/group/file.json".
constexpr const char* k_index = "home/me/.config/Claude/claude-code-sessions/";

// Flattens each session to "id:title:activity", so one comparison checks the order, the ids, the
// titles and the times together.
std::vector<std::string> ids_of(const std::vector<ClaudeSession>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(s.cli_session_id + ":" + s.title + ":" + std::to_string(s.last_activity_at));
    return out;
}

TEST(ClaudeSessionIndex, OneSessionPerIdNewestFirst) {
    test::ClaudeHome home(test::k_linux_home);
    auto write = [&](const std::string& file, const std::string& text) { home.write(k_index + file, text); };
    write("acct/g1/a.json", R"({"title": "First name", "cliSessionId": "s1", "lastActivityAt": 5})");
    // The same id as a.json from another group folder: 9 beats 5, so s1 is listed once, as "Second
    // name".
    write("acct/g2/b.json", R"({"title": "Second name", "cliSessionId": "s1", "lastActivityAt": 9})");
    write("acct/g1/c.json", R"({"title": "Other", "cliSessionId": "s2", "lastActivityAt": 7})");
    write("acct/g1/d.json", R"({"title": "Archived", "cliSessionId": "s3", "lastActivityAt": 99, "isArchived": true})");
    write("acct/g1/e.json", R"({"title": "No id", "lastActivityAt": 50})");
    // An activity time that isn't a whole number drops the entry, while the 0 of s5 below is a
    // valid time and sorts last.
    write("acct/g1/f.json", R"({"title": "Fraction", "cliSessionId": "s4", "lastActivityAt": 1.5})");
    write("acct/g1/g.json", R"({"title": "Empty id", "cliSessionId": "", "lastActivityAt": 3})");
    write("acct/g1/h.json", R"({"title": "Never active", "cliSessionId": "s5", "lastActivityAt": 0})");
    // This file and the next parse badly or to the wrong shape; neither may keep the good entries
    // from being listed.
    write("acct/g1/i.json", "not json");
    write("acct/g1/j.json", R"(["an", "array"])");

    auto sessions = list_claude_sessions("");
    EXPECT_EQ(ids_of(sessions), (std::vector<std::string>{"s1:Second name:9", "s2:Other:7", "s5:Never active:0"}));
    EXPECT_EQ(title_for_session("s2", ""), "Other");
    // An archived session can't be found by its id either, so it has no title to send to.
    EXPECT_EQ(title_for_session("s3", ""), std::nullopt);
    // Ids are compared case-sensitively: "S2" is not "s2".
    EXPECT_EQ(title_for_session("S2", ""), std::nullopt);
}

TEST(ClaudeSessionIndex, ReadsTheChosenAccountElseTheOneSignedInLast) {
    test::ClaudeHome home(test::k_linux_home);
    home.write(std::string(k_index) + "ann/g/a.json", R"({"title": "Ann's", "cliSessionId": "a", "lastActivityAt": 1})");
    home.write(std::string(k_index) + "bob/g/b.json", R"({"title": "Bob's", "cliSessionId": "b", "lastActivityAt": 2})");
    struct Case {
        std::string chosen;
        std::optional<std::string> signed_in_last;
        std::vector<std::string> titles;
    };
    // With no choice and no known sign-in both accounts are merged, newest first. A sign-in
    // narrows the list to that account, and a chosen account wins over it. An unknown choice gives
    // an empty list, with no fallback to the others.
    const Case cases[] = {
        {"", std::nullopt, {"b:Bob's:2", "a:Ann's:1"}},
        {"", "ann", {"a:Ann's:1"}},
        {"bob", "ann", {"b:Bob's:2"}},
        {"carol", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto config = home.at("home/me/.config/Claude/config.json");
        // The config of the case before would otherwise still name "ann" when "carol" runs with no
        // sign-in. Removing a file that isn't there is no error, which the first case relies on.
        std::filesystem::remove(config);
        if (c.signed_in_last) home.write("home/me/.config/Claude/config.json", json{{"lastKnownAccountUuid", *c.signed_in_last}}.dump());
        EXPECT_EQ(ids_of(list_claude_sessions(c.chosen)), c.titles) << c.chosen;
    }
}

}  // namespace
}  // namespace orvel
