#include <gtest/gtest.h>

#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/json_io.hpp"
#include "app/state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

class AppStateTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
    std::shared_ptr<AppState> state =
        make_app_state(sink, dir.path() / "settings.json", nullptr, Settings{}, test::temp_secrets(dir.path()));

    std::vector<nlohmann::ordered_json> payloads(std::string_view event) {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& [name, payload] : sink->events()) {
            if (name == event) out.push_back(payload);
        }
        return out;
    }
};

TEST_F(AppStateTest, TheLogKeepsTheNewest300) {
    for (int i = 1; i <= 301; ++i) log_info(*state, "line " + std::to_string(i));
    auto entries = log_entries_copy(*state);
    ASSERT_EQ(entries.size(), 300u);
    EXPECT_EQ(entries.front().text, "line 2");
    EXPECT_EQ(entries.back().text, "line 301");

    for (int i = 302; i <= 1000; ++i) log_line(*state, "in", "line " + std::to_string(i));
    entries = log_entries_copy(*state);
    ASSERT_EQ(entries.size(), 300u);
    EXPECT_EQ(entries.front().text, "line 701");
    EXPECT_EQ(entries.back().text, "line 1000");
    EXPECT_EQ(payloads("log").size(), 1000u);
}

TEST_F(AppStateTest, EachLineIsSentAsStored) {
    log_line(*state, "err", "");
    log_line(*state, "out", "answer \"sent\"");
    auto entries = log_entries_copy(*state);
    auto sent = payloads("log");
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_EQ(sent.size(), 2u);
    const std::regex clock_time(R"(\d\d:\d\d:\d\d)");
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(std::regex_match(entries[i].time, clock_time)) << entries[i].time;
        EXPECT_EQ(sent[i], log_entry_json(entries[i]));
    }
    EXPECT_EQ(entries[0].kind, "err");
    EXPECT_EQ(entries[0].text, "");
    EXPECT_EQ(dump_compact(log_entries_json(*state)[1]),
              R"({"time":")" + entries[1].time + R"(","kind":"out","text":"answer \"sent\""})");
}

TEST_F(AppStateTest, LineTimesComeFromTheStatesClockInLocalTime) {
    state->clock = std::make_shared<FakeClock>(1'700'000'000'000);  // 22:13:20 UTC
    {
        test::ScopedEnv tz("TZ", "UTC");
        ::tzset();
        log_info(*state, "tick");
    }
    ::tzset();
    EXPECT_EQ(log_entries_copy(*state).back().time, "22:13:20");
}

TEST_F(AppStateTest, InvalidUtf8InALineIsReplaced) {
    log_info(*state, std::string("bad \xFF byte"));
    EXPECT_EQ(log_entries_copy(*state).back().text, "bad \xEF\xBF\xBD byte");
}

TEST_F(AppStateTest, ClearingTheLogSendsNothing) {
    log_info(*state, "one");
    log_info(*state, "two");
    sink->clear();
    clear_log(*state);
    EXPECT_TRUE(log_entries_copy(*state).empty());
    EXPECT_TRUE(sink->events().empty());
    log_info(*state, "three");
    auto entries = log_entries_copy(*state);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "three");
}

TEST_F(AppStateTest, TheLogEventKeepsTheEntrysKeyOrder) {
    log_line(*state, "err", "broke");
    auto sent = payloads("log");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dump().substr(0, 9), "{\"time\":\"");
    EXPECT_EQ(sent[0].dump().substr(18), ",\"kind\":\"err\",\"text\":\"broke\"}");
}

TEST_F(AppStateTest, StateChangedCarriesNull) {
    emit_state_changed(*state);
    auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "state-changed");
    EXPECT_TRUE(events[0].second.is_null());

    auto quiet = make_app_state(nullptr, dir.path() / "settings.json", nullptr, Settings{}, test::temp_secrets(dir.path()));
    emit_state_changed(*quiet);  // no window: nothing to do, nothing breaks
    log_info(*quiet, "still logged");
    EXPECT_EQ(log_entries_copy(*quiet).size(), 1u);
}

TEST_F(AppStateTest, SnapshotsAreIndependentCopies) {
    {
        std::lock_guard lock(state->settings_lock);
        state->settings.known = {"a"};
        state->settings.chatgpt = Tokens{"x", "y", "z", "id", 1};
    }
    Settings before = settings_snapshot(*state);
    {
        std::lock_guard lock(state->settings_lock);
        state->settings.known.push_back("b");
        state->settings.chatgpt->access = "changed";
    }
    EXPECT_EQ(before.known, std::vector<std::string>{"a"});
    EXPECT_EQ(before.chatgpt->access, "x");
    before.known.clear();
    EXPECT_EQ(settings_snapshot(*state).known, (std::vector<std::string>{"a", "b"}));
}

TEST_F(AppStateTest, ModelsAndBackendsJson) {
    EXPECT_EQ(dump_compact(models_json(*state)), "[]");
    EXPECT_EQ(dump_compact(backends_json(*state)), "{}");
    {
        std::lock_guard lock(state->models_lock);
        state->models = {{"ollama/qwen", "ollama", true}, {"chatgpt/gpt-5", "chatgpt", false}};
    }
    {
        std::lock_guard lock(state->backends_lock);
        state->backends = {{"openai", "no key"}, {"chatgpt", "signed in"}, {"Ollama", "x"}};
    }
    EXPECT_EQ(dump_compact(models_json(*state)),
              R"([{"id":"ollama/qwen","backend":"ollama","enabled":true},)"
              R"({"id":"chatgpt/gpt-5","backend":"chatgpt","enabled":false}])");
    EXPECT_EQ(dump_compact(backends_json(*state)), R"({"Ollama":"x","chatgpt":"signed in","openai":"no key"})");
}

TEST_F(AppStateTest, ModelRefreshesRunOneAfterTheOther) {
    boost::asio::io_context io;
    std::vector<std::string> steps;
    auto refresh = [&](std::string name) -> Task<void> {
        auto guard = co_await state->model_refresh.lock();
        steps.push_back(name + " start");
        for (int i = 0; i < 3; ++i) co_await boost::asio::post(io, boost::asio::use_awaitable);
        steps.push_back(name + " end");
    };
    for (const char* name : {"first", "second", "third"}) {
        boost::asio::co_spawn(io, refresh(name), boost::asio::detached);
    }
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(steps, (std::vector<std::string>{"first start", "first end", "second start", "second end",
                                               "third start", "third end"}));
    EXPECT_TRUE(state->model_refresh.try_lock()) << "the last holder let go";
}

}  // namespace
}  // namespace orvel
