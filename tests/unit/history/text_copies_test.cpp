// The plain-text copies of chats: their names, their text byte for byte, a
// copy left alone when unchanged, a round over the chat sources, and the loop
// in virtual time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/files.hpp"
#include "history/text_copies.hpp"
#include "history/transcript.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// Covers text copies from the pure functions for a file's name and contents up to the timed loop
// that keeps the copies current. write_chat_text puts one chat into a folder, and copy_chat_texts
// does so for the chats that a ChatTextSources lists, in the folder that chats_dir derives from
// the settings. Because the sources are replaceable functions, the round tests hand in fixed
// chats, some of which fail. The loop test adds a FakeClock, so a new round comes when the test
// advances the time, and waits for the loop to sleep before it looks at results.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    // A missing folder counts as empty; the iterator would throw on it.
    if (fs::exists(folder))
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// The string constructor that repeats takes a single char, so a piece of several bytes such as é
// needs this loop.
std::string repeated_piece(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(TextCopies, FileNamesFromTitles) {
    // Characters other than letters, numbers, dashes and underscores turn into blanks, runs of
    // blanks fold into one, and a name left empty becomes Chat. The limit is 60 characters, not
    // bytes: 61 é take 122 bytes and are cut to 60. The a with ten blanks and 58 z folds to 1 + 1
    // + 58 = 60, so nothing is cut.
    const std::pair<std::string, std::string> cases[] = {
        {"Plan: v2/v3 (final)", "Plan v2 v3 final.txt"},
        {"?!.,;", "Chat.txt"},
        {"", "Chat.txt"},
        {std::string(100, 'a'), std::string(60, 'a') + ".txt"},
        {std::string(200, 'b'), std::string(60, 'b') + ".txt"},
        {"Café résumé naïve", "Café résumé naïve.txt"},
        {"🚀 Launch 🚀", "Launch.txt"},
        {"計画 ２ Ⅻ ½ отчёт", "計画 ２ Ⅻ ½ отчёт.txt"},  // letters and numbers of any script
        {"../../etc/passwd", "etc passwd.txt"},
        {"C:\\Users\\me\\x", "C Users me x.txt"},
        {"a\t\tb\nc  -  d_e", "a b c - d_e.txt"},
        {"  ..  ", "Chat.txt"},
        // The cut comes after the blanks are folded, and a blank it leaves at the end goes.
        {std::string(59, 'x') + " y", std::string(59, 'x') + ".txt"},
        {"a" + std::string(10, ' ') + std::string(58, 'z'), "a " + std::string(58, 'z') + ".txt"},
        {repeated_piece("é", 61), repeated_piece("é", 60) + ".txt"},
    };
    for (const auto& [title, name] : cases) EXPECT_EQ(text_copy_name(title), name) << title;
}

TEST(TextCopies, TheTextOfAChat) {
    // A message with neither text nor pictures is left out, like the blank step and the empty user
    // turn, while one with pictures alone keeps its heading.
    const std::vector<TextCopyMessage> messages = {
        {"user", "  hello  ", 0},
        {"assistant", "", 2},
        {"step", " \n\t ", 0},
        {"thinking", "pondering\nmore", 0},
        {"assistant", "Done.", 1},
        {"tool", "ran it", 0},
        {"user", "", 0},
        {"step", "", 3},
    };
    // The title goes in as written, unlike in the file name, and its 19 characters get 19 equals
    // signs. Messages are trimmed at their ends only, so the line break inside the thinking stays.
    // Steps and tools share one heading.
    EXPECT_EQ(chat_text("Plan: v2/v3 (final)", messages),
              "Plan: v2/v3 (final)\n"
              "===================\n"
              "\n"
              "You\nhello\n\n"
              "Claude\n[2 pictures]\n\n"
              "Claude (thinking)\npondering\nmore\n\n"
              "Claude\nDone.\n[1 picture]\n\n"
              "Claude (working)\nran it\n\n"
              "Claude (working)\n[3 pictures]\n\n");

    // The underline counts characters, up to 60.
    const std::pair<std::string, std::string> heads[] = {
        {"Plan", "Plan\n====\n\n"},
        {"🚀 Go", "🚀 Go\n====\n\n"},
        {std::string(80, 'x'), std::string(80, 'x') + "\n" + std::string(60, '=') + "\n\n"},
    };
    // With no messages the head is the whole text. The rocket takes 4 bytes but counts once, so
    // the 7 bytes of "🚀 Go" get 4 signs. The title of 80 stays whole above its shorter line.
    for (const auto& [title, head] : heads) EXPECT_EQ(chat_text(title, {}), head) << title;
}

TEST(TextCopies, HistoryRecordsGiveRoleTextAndPictureCount) {
    // A type local to this test is accepted, so text_copy_messages reads the members by name and
    // isn't tied to one record type. The list of images becomes a count.
    struct Record {
        std::string role;
        std::string text;
        std::vector<std::string> images;
        std::string model;
    };
    const std::vector<Record> records = {{"user", "hi", {"photo-1.jpg", "pc:0123456789ab:x.png"}, ""},
                                         {"assistant", "yes", {}, "opus"}};
    EXPECT_EQ(chat_text("T", text_copy_messages(records)), "T\n=\n\nYou\nhi\n[2 pictures]\n\nClaude\nyes\n\n");
}

// Claude Code's transcripts reach the copies through the transcript reader.
TEST(TextCopies, ClaudeCodeTranscriptsAreRead) {
    test::TempDir dir;
    const auto transcript = dir.path() / "s.jsonl";
    // The unnamed stream closes at the end of the statement, so both lines are on disk before the
    // reader opens the file.
    std::ofstream(transcript)
        << R"({"type":"user","message":{"role":"user","content":"hello"}})" "\n"
        << R"({"type":"assistant","message":{"model":"m","content":[{"type":"text","text":"hi there"}]}})" "\n";
    test::TestState t;
    auto sources = claude_chat_sources(text_copy_deps(t.state).settings, std::make_shared<TranscriptCache>());
    // A source may be left unset, as a default ChatTextSources is, so it is tested before it is
    // called.
    ASSERT_TRUE(sources->cli_chat);
    auto messages = sources->cli_chat(transcript);
    ASSERT_TRUE(messages) << messages.error();
    EXPECT_EQ(chat_text("T", *messages), "T\n=\n\nYou\nhello\n\nClaude\nhi there\n\n");
    // A missing transcript comes back as a failed result, which a round can skip, and not as an
    // exception.
    EXPECT_FALSE(sources->cli_chat(dir.path() / "missing.jsonl"));
}

class TextCopyFolder : public ::testing::Test {
protected:
    // Only the path: each test creates the folder before it writes a copy.
    fs::path folder() const { return dir.path() / "chats"; }
    std::string copy(const std::string& name) const { return read_file(folder() / name).value_or("<missing>"); }

    test::TempDir dir;
};

TEST_F(TextCopyFolder, AnUnchangedCopyIsNotWrittenAgain) {
    fs::create_directories(folder());
    const std::vector<TextCopyMessage> first = {{"user", "hi", 0}};
    write_chat_text(folder(), "Plan", first);
    EXPECT_EQ(copy("Plan.txt"), "Plan\n====\n\nYou\nhi\n\n");

    // Two writes in quick succession may get the same time on a file system with coarse clocks. A
    // time 400 days back can't be mistaken for that of a fresh write.
    auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(folder() / "Plan.txt", long_ago);
    write_chat_text(folder(), "Plan", first);
    EXPECT_EQ(fs::last_write_time(folder() / "Plan.txt"), long_ago);

    write_chat_text(folder(), "Plan", {{"user", "hi", 0}, {"assistant", "hello", 0}});
    EXPECT_NE(fs::last_write_time(folder() / "Plan.txt"), long_ago);
    EXPECT_EQ(copy("Plan.txt"), "Plan\n====\n\nYou\nhi\n\nClaude\nhello\n\n");
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"Plan.txt"});
}

TEST_F(TextCopyFolder, FilesThatAreNoCopyOfTheChatAreNeverWrittenOver) {
    fs::create_directories(folder());
    // A text the window saved under the chat's name, as its save command
    // writes it: the name, the time, then the turns.
    const std::string saved = "Plan\n3/4/2025, 10:00:00\n\nYou:\nkeep this\n";
    // The first line equals the chat's title, so the title alone can't mark a file as a copy. A
    // date stands where a copy has its row of equals signs.
    std::ofstream(folder() / "Plan.txt", std::ios::binary) << saved;
    write_chat_text(folder(), "Plan", {{"user", "hi", 0}});
    EXPECT_EQ(copy("Plan.txt"), saved);
    EXPECT_EQ(copy("Plan (copy).txt"), "Plan\n====\n\nYou\nhi\n\n");
    // The next rounds keep the copy up to date beside it.
    write_chat_text(folder(), "Plan", {{"user", "hi", 0}, {"assistant", "hello", 0}});
    EXPECT_EQ(copy("Plan.txt"), saved);
    EXPECT_EQ(copy("Plan (copy).txt"), "Plan\n====\n\nYou\nhi\n\nClaude\nhello\n\n");

    // A copy an earlier round left is a copy all the same: rewritten in place.
    std::ofstream(folder() / "Notes.txt", std::ios::binary) << "Notes\n=====\n\nYou\nold\n\n";
    // The old file was written directly and not through write_chat_text, so it has to be known as
    // a copy by its contents, without any memory of earlier rounds.
    write_chat_text(folder(), "Notes", {{"user", "new", 0}});
    EXPECT_EQ(copy("Notes.txt"), "Notes\n=====\n\nYou\nnew\n\n");

    // Two titles that give one name: the second goes beside the first, a
    // third that finds both taken is left out, and none overwrites another.
    write_chat_text(folder(), "Trip?", {{"user", "one", 0}});
    // All three titles give Trip.txt, and the full title on a copy's first line tells whose it is.
    // Trip? finds its own file again later and updates it, Trip! moves to the second name, and
    // Trip. matches neither.
    write_chat_text(folder(), "Trip!", {{"user", "two", 0}});
    write_chat_text(folder(), "Trip.", {{"user", "three", 0}});
    write_chat_text(folder(), "Trip?", {{"user", "one again", 0}});
    EXPECT_EQ(copy("Trip.txt"), "Trip?\n=====\n\nYou\none again\n\n");
    EXPECT_EQ(copy("Trip (copy).txt"), "Trip!\n=====\n\nYou\ntwo\n\n");
    EXPECT_EQ(names_in(folder()),
              (std::set<std::string>{"Plan.txt", "Plan (copy).txt", "Notes.txt", "Trip.txt", "Trip (copy).txt"}));
}

TEST_F(TextCopyFolder, TitlesNeverLeaveTheFolder) {
    fs::create_directories(folder());
    // Dots, slashes and colons become blanks before the name is joined to the folder, so a/../../b
    // is just "a b", and a title of dots alone falls back to Chat.
    for (const std::string title : {"../../outside", "/etc/x", "..", "a/../../b", "C:\\x\\..\\y"})
        write_chat_text(folder(), title, {{"user", "x", 0}});
    EXPECT_EQ(names_in(folder()), (std::set<std::string>{"outside.txt", "etc x.txt", "Chat.txt", "a b.txt",
                                                         "C x y.txt"}));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"chats"});
}

// A state whose attachments folder lies in the temporary folder, and chat
// sources that count how often they are asked.
class TextCopyRounds : public ::testing::Test {
protected:
    // The settings are read from dir while ts is being built, so dir must stay declared before ts;
    // the order of declaration decides, not this list.
    explicit TextCopyRounds(std::shared_ptr<Clock> clock = nullptr) : ts(settings_in(dir), std::move(clock)) {}

    static Settings settings_in(const test::TempDir& dir) {
        Settings settings;
        settings.claude_reply_dir = (dir.path() / "Orvel" / "attachments").string();
        return settings;
    }
    // Spelled out by hand, which gives chats_dir an independent value to be compared with.
    fs::path chats() const { return dir.path() / "Orvel" / "chats"; }

    ChatTextSources sources() {
        ChatTextSources s;
        auto said = [](std::string text) { return std::vector<TextCopyMessage>{{"assistant", std::move(text), 0}}; };
        // The lambda keeps a pointer to the fixture for its count, so these sources must not be
        // used after the fixture is gone.
        s.desktop_titles = [this] {
            ++desktop_lists;
            return std::vector<std::string>{"Same", "Broken", "Desktop only"};
        };
        s.desktop_chat = [said](const std::string& title) -> Result<std::vector<TextCopyMessage>> {
            if (title == "Broken") return fail("no such chat");
            return said("from Claude Desktop");
        };
        s.cli_sessions = [] {
            // "Same" is also a desktop title, which makes the order of writing visible, and the
            // session called Bad has a path that the reader below refuses.
            return std::vector<ChatTextSources::Session>{{"Same", "/t/1.jsonl"}, {"Bad", "/t/2.jsonl"},
                                                         {"Code only", "/t/3.jsonl"}};
        };
        s.cli_chat = [said](const fs::path& path) -> Result<std::vector<TextCopyMessage>> {
            if (path == "/t/2.jsonl") return fail("unreadable");
            return said("from Claude Code");
        };
        return s;
    }

    test::TempDir dir;
    test::TestState ts;
    // Atomic because the loop test reads it on its own thread while the loop counts on the
    // runtime's.
    std::atomic<int> desktop_lists{0};
};

TEST_F(TextCopyRounds, ARoundCopiesEveryReadableChatCodeLast) {
    copy_chat_texts(ts.state->settings(), sources());
    EXPECT_EQ(names_in(chats()), (std::set<std::string>{"Same.txt", "Desktop only.txt", "Code only.txt"}));
    // Both sources have a chat with this title. The later write finds a copy with its own title
    // and replaces it, so Claude Code's text remains.
    EXPECT_EQ(read_file(chats() / "Same.txt").value_or(""), "Same\n====\n\nClaude\nfrom Claude Code\n\n");
    EXPECT_EQ(read_file(chats() / "Desktop only.txt").value_or(""),
              "Desktop only\n============\n\nClaude\nfrom Claude Desktop\n\n");

    // Unset sources contribute nothing.
    fs::remove_all(chats());
    copy_chat_texts(ts.state->settings(), ChatTextSources{});
    // The folder is made even when there is nothing to put into it.
    EXPECT_TRUE(fs::is_directory(chats()));
    EXPECT_TRUE(names_in(chats()).empty());
}

TEST_F(TextCopyRounds, TheFolderSitsBesideTheAttachments) {
    EXPECT_EQ(chats_dir(ts.state->settings()), chats());
    // Blanks around the setting are trimmed, then the last component is replaced: /x/att gives
    // /x/chats. A bare "att" has no parent, so the result stays relative.
    const std::pair<std::string, fs::path> cases[] = {
        {"  /x/att  ", "/x/chats"},
        {"att", "chats"},
    };
    for (const auto& [reply_dir, folder] : cases) {
        // The captured copy is also called dir and hides the fixture's folder inside the lambda.
        EXPECT_TRUE(ts.state->settings().change([&, dir = reply_dir](Settings& s) { s.claude_reply_dir = dir; }));
        EXPECT_EQ(chats_dir(ts.state->settings()), folder) << reply_dir;
    }
    // An empty setting falls back to the user's profile, so the variable is aimed at the temporary
    // folder before the setting is cleared.
    test::ScopedEnv profile("USERPROFILE", dir.path().c_str());
    EXPECT_TRUE(ts.state->settings().change([](Settings& s) { s.claude_reply_dir.clear(); }));
    EXPECT_EQ(chats_dir(ts.state->settings()), dir.path() / "Orvel" / "chats");
}

TEST_F(TextCopyRounds, AFolderThatCantBeMadeEndsTheRound) {
    // A regular file stands where the parent folder would be, so creating a folder below it fails
    // whatever the account's rights.
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_TRUE(ts.state->settings().change(
        [&](Settings& s) { s.claude_reply_dir = (dir.path() / "file" / "attachments").string(); }));
    copy_chat_texts(ts.state->settings(), sources());
    // The folder comes before the sources: when it can't be made, no titles are even asked for.
    EXPECT_EQ(desktop_lists, 0);
}

class TextCopyLoop : public TextCopyRounds {
protected:
    // The clock has to reach both the base class and the member. This constructor makes it and the
    // private one passes it on: the base is initialised first with a copy of the pointer, and only
    // then is the pointer moved into the member.
    TextCopyLoop() : TextCopyLoop(std::make_shared<FakeClock>()) {}

    void set_keep(bool keep) {
        EXPECT_TRUE(ts.state->settings().change([keep](Settings& s) { s.keep_text_copies = keep; }));
    }

    // The same object that the state runs on, kept under its own type for the calls that advance
    // time and wait for sleepers.
    std::shared_ptr<FakeClock> clock;

private:
    explicit TextCopyLoop(std::shared_ptr<FakeClock> c) : TextCopyRounds(c), clock(std::move(c)) {}
};

// Ends, without failing, when the timer is cancelled.
Task<void> until_cancelled(std::shared_ptr<asio::steady_timer> stop) {
    // A cancelled wait throws. The || in loop_until waits for one side to succeed, so an exception
    // here would count as a failure and leave the loop running.
    try {
        co_await stop->async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
    }
}

// The loop never ends by itself: it runs against a timer that the test
// cancels, and the side that ends first cancels the other.
Task<void> loop_until(std::shared_ptr<AppState> state, std::shared_ptr<const ChatTextSources> sources,
                      std::shared_ptr<asio::steady_timer> stop, std::shared_ptr<std::promise<void>> ended) {
    using namespace asio::experimental::awaitable_operators;
    // The shared pointers are parameters taken by value, so they live in the coroutine's frame for
    // as long as it runs.
    auto loop = chat_text_loop(text_copy_deps(state), std::move(sources));
    auto stopped = until_cancelled(std::move(stop));
    try {
        co_await (std::move(loop) || std::move(stopped));
    } catch (...) {
    }
    // Reached after an exception too, since the catch above lets nothing out; otherwise the test's
    // wait would run to its time limit.
    ended->set_value();
}

TEST_F(TextCopyLoop, ARoundAtOnceThenEvery120SecondsWhileTheSettingIsOn) {
    Runtime rt(1);
    auto stop = std::make_shared<asio::steady_timer>(rt.executor(), std::chrono::hours(1));
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    spawn_task(rt.executor(), loop_until(ts.state, std::make_shared<const ChatTextSources>(sources()), stop, ended),
               "text copies");

    // A sleeping loop has finished its round, so the count and the files can be looked at without
    // a race.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(desktop_lists, 1);
    EXPECT_TRUE(fs::exists(chats() / "Same.txt"));
    EXPECT_EQ(clock->waits(), std::vector<std::int64_t>{120'000});

    // Changed while the loop sleeps, so it takes effect at the next waking. The loop doesn't end
    // when the setting is off; it goes on waiting in steps of 120 seconds.
    set_keep(false);
    fs::remove_all(chats());
    clock->advance(120'000);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(desktop_lists, 1);
    EXPECT_FALSE(fs::exists(chats())) << "no folder while the setting is off";

    set_keep(true);
    // One millisecond short of the interval. The short real sleep gives a loop that woke too early
    // the time to show it in the count.
    clock->advance(119'999);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(desktop_lists, 1);
    clock->advance(1);
    // The round runs on another thread, so the count is polled, for at most 400 times 5 ms, or
    // about 2 seconds.
    for (int i = 0; i < 400 && desktop_lists < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(desktop_lists, 2);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // One wait follows the first round, one the waking with the setting off, and one the second
    // round.
    EXPECT_EQ(clock->waits(), (std::vector<std::int64_t>{120'000, 120'000, 120'000}));

    // An asio timer must not be used from two threads at once, so the cancel is posted to the
    // executor the loop runs on.
    asio::post(rt.executor(), [stop] { stop->cancel(); });
    // The sources point into the fixture, so the loop has to be over before the test returns.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace orvel
