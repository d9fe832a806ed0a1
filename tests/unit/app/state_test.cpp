/*
 * Exercises the parts of one application state: its log, settings, model list, server, bridge and
 * per-state records. Most changes are watched from two sides, as the value the state then returns
 * and as the events its recording sink receives in the window's place. The log tests cover its
 * limits on lines and bytes, the settings tests what is saved and what is told, and the others the
 * order of refreshes, server take-overs and bridge generations. Tests that need isolation build a
 * second state and check that nothing passes between the two.
 */
#include <gtest/gtest.h>

#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/files.hpp"
#include "core/json_io.hpp"
#include "platform/secrets.hpp"
#include "app/state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

class AppStateTest : public ::testing::Test {
protected:
    test::TestState t;
    // Both are shared pointers to what t already holds, so t has to be declared before them.
    std::shared_ptr<RecordingEventSink> sink = t.sink;
    std::shared_ptr<AppState> state = t.state;

    // Picks out one event's payloads in the order they were sent, so a test can count them or
    // match them with the log entries by index.
    std::vector<nlohmann::ordered_json> payloads(std::string_view event) {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& [name, payload] : sink->events()) {
            if (name == event) out.push_back(payload);
        }
        return out;
    }
};

TEST_F(AppStateTest, TheLogKeepsTheNewest300) {
    // One line over the limit pushes out exactly the first. After 1000 lines the oldest one left
    // is 1000 - 300 + 1 = 701.
    for (int i = 1; i <= 301; ++i) state->log().info("line " + std::to_string(i));
    auto entries = state->log().entries();
    ASSERT_EQ(entries.size(), 300u);
    EXPECT_EQ(entries.front().text, "line 2");
    EXPECT_EQ(entries.back().text, "line 301");

    for (int i = 302; i <= 1000; ++i) state->log().add("in", "line " + std::to_string(i));
    entries = state->log().entries();
    ASSERT_EQ(entries.size(), 300u);
    EXPECT_EQ(entries.front().text, "line 701");
    EXPECT_EQ(entries.back().text, "line 1000");
    // The limit applies to what is stored, not to what is sent: the window was told of all 1000
    // lines.
    EXPECT_EQ(payloads("log").size(), 1000u);
}

TEST_F(AppStateTest, ALongLineIsCutAndTheLogHasAByteBound) {
    // A text from outside (an unknown model's name, say) of any length.
    const std::string huge = "model " + std::string(5 * 1024 * 1024, 'x');
    state->log().add("err", huge);
    auto entries = state->log().entries();
    ASSERT_EQ(entries.size(), 1u);
    const std::string& kept = entries.back().text;
    // The mark for the cut counts towards the limit. An ellipsis takes three bytes in UTF-8, so
    // the text before it is cut three bytes shorter.
    EXPECT_EQ(kept.size(), k_log_entry_bytes);
    EXPECT_TRUE(kept.starts_with("model xxx"));
    EXPECT_TRUE(kept.ends_with("xx\u2026"));
    auto sent = payloads("log");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.back()["text"], kept) << "the window gets the line as kept";

    // Many long lines: the oldest go before 300 are reached.
    for (int i = 0; i < 300; ++i) state->log().info(std::to_string(i) + std::string(3000, 'y'));
    entries = state->log().entries();
    std::size_t bytes = 0;
    for (const auto& entry : entries) bytes += entry.text.size();
    EXPECT_LE(bytes, k_log_bytes);
    // Each line has a little over 3000 bytes, so the byte limit is reached before the line limit.
    // The lower bound of 100 guards against dropping far more than needed.
    EXPECT_LT(entries.size(), 300u);
    EXPECT_GT(entries.size(), 100u);
    EXPECT_TRUE(entries.back().text.starts_with("299y"));

    // Cleared, the log takes a full 300 short lines again.
    state->log().clear();
    for (int i = 0; i < 300; ++i) state->log().info("short");
    EXPECT_EQ(state->log().entries().size(), 300u);
}

TEST_F(AppStateTest, EachLineIsSentAsStored) {
    // An empty text is a line like any other: it is stored and sent.
    state->log().add("err", "");
    state->log().add("out", "answer \"sent\"");
    auto entries = state->log().entries();
    auto sent = payloads("log");
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_EQ(sent.size(), 2u);
    const std::regex clock_time(R"(\d\d:\d\d:\d\d)");
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(std::regex_match(entries[i].time, clock_time)) << entries[i].time;
        // The payload is compared with the entry as stored, time included, so the time has to be
        // taken once per line and not again for the event.
        EXPECT_EQ(sent[i], log_entry_json(entries[i]));
    }
    EXPECT_EQ(entries[0].kind, "err");
    EXPECT_EQ(entries[0].text, "");
    EXPECT_EQ(dump_compact(state->log().entries_json()[1]),
              R"({"time":")" + entries[1].time + R"(","kind":"out","text":"answer \"sent\""})");
}

TEST_F(AppStateTest, LineTimesComeFromTheStatesClockInLocalTime) {
    // 1,700,000,000 seconds is 19,675 full days and 80,000 seconds, and 80,000 seconds is 22 h 13
    // min 20 s.
    test::TestState at_a_known_time(Settings{}, std::make_shared<FakeClock>(1'700'000'000'000));  // 22:13:20 UTC
    {
        // The C library rereads TZ only when told to, hence the tzset after setting it. The second
        // one, after the block has put the variable back, keeps UTC from staying in force for
        // later tests.
        test::ScopedEnv tz("TZ", "UTC");
        ::tzset();
        at_a_known_time.state->log().info("tick");
    }
    ::tzset();
    // The zone is already restored here, so this also shows that the time is turned into text when
    // the line is added and not when it is read.
    EXPECT_EQ(at_a_known_time.state->log().entries().back().time, "22:13:20");
}

TEST_F(AppStateTest, InvalidUtf8InALineIsReplaced) {
    // 0xFF occurs nowhere in valid UTF-8. It becomes U+FFFD, three bytes long, and the text on
    // both sides of it stays.
    state->log().info(std::string("bad \xFF byte"));
    EXPECT_EQ(state->log().entries().back().text, "bad \xEF\xBF\xBD byte");
}

TEST_F(AppStateTest, ClearingTheLogSendsNothing) {
    state->log().info("one");
    state->log().info("two");
    // Forgets the events of the two lines above, so anything seen afterwards comes from clearing
    // the log.
    sink->clear();
    state->log().clear();
    EXPECT_TRUE(state->log().entries().empty());
    EXPECT_TRUE(sink->events().empty());
    state->log().info("three");
    auto entries = state->log().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "three");
}

TEST_F(AppStateTest, TheLogEventKeepsTheEntrysKeyOrder) {
    state->log().add("err", "broke");
    auto sent = payloads("log");
    ASSERT_EQ(sent.size(), 1u);
    // The opening up to the time's first quote is 9 characters, and the time with its closing
    // quote 9 more, so the rest starts at 18. Cutting the time out this way keeps the check
    // independent of the clock.
    EXPECT_EQ(sent[0].dump().substr(0, 9), "{\"time\":\"");
    EXPECT_EQ(sent[0].dump().substr(18), ",\"kind\":\"err\",\"text\":\"broke\"}");
}

TEST_F(AppStateTest, StateChangedCarriesNull) {
    state->events().state_changed();
    auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "state-changed");
    EXPECT_TRUE(events[0].second.is_null());

    test::TempDir dir;
    // A null sink is allowed and stands for no window; logging and saving have to work without
    // one.
    auto quiet = make_app_state(nullptr, dir.path() / "settings.json", nullptr, Settings{},
                                test::temp_secrets(dir.path()));
    quiet->events().state_changed();  // no window: nothing to do, nothing breaks
    quiet->log().info("still logged");
    EXPECT_TRUE(quiet->settings().change([](Settings& s) { s.email = "x"; }));
    EXPECT_EQ(quiet->log().entries().size(), 1u);
}

TEST_F(AppStateTest, SnapshotsAreIndependentCopies) {
    EXPECT_TRUE(state->settings().change([](Settings& s) {
        s.known = {"a"};
        s.chatgpt = Tokens{"x", "y", "z", "id", 1};
    }));
    // The copy has to be deep: the list and the optional tokens are both changed in the state
    // afterwards, and then the copy's own list is cleared to check the other direction.
    Settings before = state->settings().snapshot();
    EXPECT_TRUE(state->settings().change([](Settings& s) {
        s.known.push_back("b");
        s.chatgpt->access = "changed";
    }));
    EXPECT_EQ(before.known, std::vector<std::string>{"a"});
    EXPECT_EQ(before.chatgpt->access, "x");
    before.known.clear();
    EXPECT_EQ(state->settings().snapshot().known, (std::vector<std::string>{"a", "b"}));
}

// A change that isn't worth a save stays in memory, unsaved and untold, until
// the next save writes it with everything else.
TEST_F(AppStateTest, AChangeIsSavedAndToldOnlyWhenItSaysSo) {
    // Reads the file and not the state, and gives a missing file and an unreadable one texts of
    // their own, so a failed check shows which it was.
    const auto saved_email = [&] {
        auto text = read_file(state->settings_path);
        if (!text) return std::string("(no file)");
        auto parsed = parse_settings(*text, *state->secrets);
        return parsed ? parsed->email : std::string("(unreadable)");
    };
    // The function's return value decides about saving and telling, but the change itself stays in
    // either case.
    EXPECT_FALSE(state->settings().change_if([](Settings& s) {
        s.email = "quiet@example.com";
        return false;
    }));
    EXPECT_EQ(state->settings().snapshot().email, "quiet@example.com");
    EXPECT_EQ(saved_email(), "(no file)");
    EXPECT_TRUE(sink->events().empty());

    EXPECT_TRUE(state->settings().change_if([](Settings& s) {
        s.port = 9001;
        return true;
    }));
    // The second change touched only the port. The earlier email is on disk too because a save
    // writes the whole record.
    EXPECT_EQ(saved_email(), "quiet@example.com");
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0].first, "state-changed");
}

TEST_F(AppStateTest, ModelsAndBackendsJson) {
    EXPECT_EQ(dump_compact(models_json(state->models().list())), "[]");
    EXPECT_EQ(dump_compact(backends_json(state->models().backend_statuses())), "{}");
    state->models().set_list({{"ollama/qwen", "ollama", true}, {"chatgpt/gpt-5", "chatgpt", false}});
    // Statuses come out sorted by bytes, so "Ollama" with its capital stands before the lower-case
    // names. The model list above keeps the order it was given.
    state->models().set_backend_statuses({{"openai", "no key"}, {"chatgpt", "signed in"}, {"Ollama", "x"}});
    EXPECT_EQ(dump_compact(models_json(state->models().list())),
              R"([{"id":"ollama/qwen","backend":"ollama","enabled":true},)"
              R"({"id":"chatgpt/gpt-5","backend":"chatgpt","enabled":false}])");
    EXPECT_EQ(dump_compact(backends_json(state->models().backend_statuses())),
              R"({"Ollama":"x","chatgpt":"signed in","openai":"no key"})");
}

TEST_F(AppStateTest, ModelRefreshesRunOneAfterTheOther) {
    boost::asio::io_context io;
    std::vector<std::string> steps;
    // The name is taken by value so that it lives in the coroutine's own frame; a reference would
    // point to a temporary that is gone once co_spawn returns. The lambda itself has to outlive
    // the coroutines, as they use its captures.
    auto refresh = [&](std::string name) -> Task<void> {
        auto guard = co_await state->models().hold_refresh();
        steps.push_back(name + " start");
        EXPECT_FALSE(state->models().try_hold_refresh().owns_lock()) << "a second refresh ran beside " << name;
        // Each post hands control back to the loop while the guard is held, which gives the other
        // refreshes a chance to cut in. Without it each would run through in one go and the order
        // would prove nothing.
        for (int i = 0; i < 3; ++i) co_await boost::asio::post(io, boost::asio::use_awaitable);
        steps.push_back(name + " end");
    };
    for (const char* name : {"first", "second", "third"}) {
        boost::asio::co_spawn(io, refresh(name), boost::asio::detached);
    }
    // The time limit ends the test with a failed comparison if a waiting refresh is never woken.
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(steps, (std::vector<std::string>{"first start", "first end", "second start", "second end",
                                               "third start", "third end"}));
    EXPECT_TRUE(state->models().try_hold_refresh().owns_lock()) << "the last holder let go";
}

// What used to be kept once per process is kept once per state, so two
// states (two tests) never see each other's.
TEST_F(AppStateTest, EachStateKeepsItsOwnRecords) {
    test::TestState other;
    EXPECT_TRUE(state->typed_messages().accept("m1", 0));
    EXPECT_TRUE(other.state->typed_messages().accept("m1", 0));

    // Five wrong codes use up this state's tries, so the next one is refused although it is right.
    // The other state has counted nothing and accepts it.
    for (int i = 0; i < 5; ++i) state->two_step().wrong_codes().check(0, [] { return false; });
    EXPECT_EQ(state->two_step().wrong_codes().check(1, [] { return true; }).outcome, PairOutcome::too_many_tries);
    EXPECT_EQ(other.state->two_step().wrong_codes().check(1, [] { return true; }).outcome, PairOutcome::right_code);

    // The object counts as a running task for as long as it lives, so it needs a name; a temporary
    // would be gone before the counts are read.
    BridgeControl::RunningTask running(state->bridge());
    EXPECT_EQ(state->bridge().tasks_running(), 1);
    EXPECT_EQ(other.state->bridge().tasks_running(), 0);

    EXPECT_TRUE(state->settings().change([](Settings& s) { s.claude_account = "mine"; }));
    EXPECT_EQ(state->settings().saved_claude_account(), "mine");
    EXPECT_EQ(other.state->settings().saved_claude_account(), "");
}

TEST_F(AppStateTest, ANewServerStopsTheOldOneOutsideTheLockAndTellsTheWindow) {
    EXPECT_EQ(state->server().status(), "");
    int stops = 0;
    // The stop reads the status, as a server's clean-up might: it must not
    // find the lock held.
    std::string seen_while_stopping;
    // The answer says whether an older server was stopped. There is none yet, so it is false, and
    // the function given is kept for the next take-over.
    EXPECT_FALSE(state->server().take_over("one", [&] {
        ++stops;
        seen_while_stopping = state->server().status();
    }));
    EXPECT_EQ(state->server().status(), "one");
    EXPECT_TRUE(state->server().take_over("two", nullptr));
    EXPECT_EQ(stops, 1);
    // The new status is already in place when the old server's stop runs, so the stop sees "two"
    // and not "one".
    EXPECT_EQ(seen_while_stopping, "two");
    EXPECT_FALSE(state->server().take_over("three", [&] { ++stops; })) << "the second had no stop";

    // The first call runs the third server's stop and lets go of it, so the second call finds
    // nothing to run.
    state->server().shutdown();
    state->server().shutdown();
    EXPECT_EQ(stops, 2) << "a stop runs once";
    state->server().set_status("Stopped");
    EXPECT_EQ(state->server().status(), "Stopped");
    int told = 0;
    for (const auto& [event, payload] : sink->events()) told += event == "state-changed";
    // Three take-overs and one set_status make four, which leaves no event for the two shutdowns.
    EXPECT_EQ(told, 4);
}

TEST_F(AppStateTest, OnlyTheNewestBridgeGenerationIsCurrent) {
    // Taking a new number makes all earlier ones outdated, so whoever holds an older one can find
    // out that it has been replaced.
    const auto first = state->bridge().next_generation();
    EXPECT_TRUE(state->bridge().is_current(first));
    const auto second = state->bridge().next_generation();
    EXPECT_NE(first, second);
    EXPECT_FALSE(state->bridge().is_current(first));
    EXPECT_TRUE(state->bridge().is_current(second));
    state->bridge().set_status("Connected");
    EXPECT_EQ(state->bridge().status(), "Connected");
    // Only the status change is told to the window; taking the two generations sent nothing.
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0].first, "state-changed");
}

}  // namespace
}  // namespace orvel
