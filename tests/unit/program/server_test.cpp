// Starting, restarting and giving up on the local API server, its status
// texts, the greeting and the table's answers, over 127.0.0.1.

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/clock.hpp"
#include "http/server.hpp"
#include "platform/secrets.hpp"
#include "program/routes.hpp"
#include "api/deps.hpp"
#include "api/server.hpp"
#include "api/guard.hpp"
#include "app/state.hpp"
#include "support/route_access.hpp"
#include "support/server_router.hpp"
#include "support/serving.hpp"
#include "support/temp_dir.hpp"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// A port nobody listens on right now.
std::uint16_t free_port() {
    // Port 0 lets the system choose. The listener closes on return, so another process could still
    // take the port before the test binds it; a failed bind gives 0.
    Runtime runtime(1);
    auto probe = http::Listener::bind(runtime.executor(), "127.0.0.1", 0);
    EXPECT_TRUE(probe);
    return probe ? (*probe)->port() : 0;
}

// Asks for the greeting, which needs no access code. A refused connection, a timeout or another
// status all count as no answer.
bool answers(std::uint16_t port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1, 0);
    auto result = client.Get("/v1");
    return result && result->status == 200;
}

class ServerLifecycle : public ::testing::Test {
protected:
    ServerLifecycle() {
        Settings settings;
        settings.port = free_port();
        state = make_app_state(sink, dir.path() / "settings.json", nullptr, settings,
                               std::make_shared<platform::SecretProtector>(dir.path() / "secret.key"), clock);
    }

    // The steps depend on their order: shutdown tells the tasks to stop, moving the clock wakes
    // those that sleep on it, and the runtime stops only once they have let go of the state. The
    // wait lasts about 5 seconds at most, and a count of 1 means only the fixture's own pointer is
    // left.
    ~ServerLifecycle() override {
        state->server().shutdown();
        // Every server task holds the state; wait (bounded) until all have ended.
        for (int i = 0; i < 500 && state.use_count() > 1; ++i) {
            clock->advance(1000);
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(state.use_count(), 1) << "a server task outlived its stop";
        runtime.stop();
    }

    // Deps and routes are built anew on each call. No port is passed, so a test that wants another
    // one calls set_port first.
    void restart() { restart_server(runtime.executor(), server_deps(state), server_routes(state), "127.0.0.1"); }

    std::uint16_t port() { return state->settings().snapshot().port; }

    void set_port(std::uint16_t port) {
        EXPECT_TRUE(state->settings().change([port](Settings& s) { s.port = port; }));
    }

    // Waits (bounded, real time) until the status reads `text`; moves the fake
    // clock on while a server task sleeps, so pauses pass at once.
    bool reaches(const std::string& text, bool move_clock = true) {
        // 500 rounds of 10 ms, about 5 seconds. The clock moves only while something sleeps on it,
        // so no time passes before a pause has begun. Tests that count or forbid pauses pass false
        // and leave the clock alone.
        for (int i = 0; i < 500; ++i) {
            if (state->server().status() == text) return true;
            if (move_clock && clock->sleepers() > 0) clock->advance(100);
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "status is \"" << state->server().status() << "\", not \"" << text << "\"";
        return false;
    }

    std::vector<LogEntry> log() { return state->log().entries(); }
    // A status's log line is written just after the status, so a test that
    // saw the status may have to wait a moment for the line.
    std::vector<LogEntry> log_once_written() {
        std::vector<LogEntry> lines;
        // Returns as soon as there is one line, and doesn't wait for further ones.
        for (int i = 0; i < 500 && (lines = log()).empty(); ++i) std::this_thread::sleep_for(10ms);
        return lines;
    }

    // Declared first and so destroyed last, after the state and the clock its tasks use.
    Runtime runtime{2};
    test::TempDir dir;
    std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<AppState> state;
};

TEST_F(ServerLifecycle, FirstStartListensAtOnceAndGreets) {
    restart();
    std::string p = std::to_string(port());
    // The clock stays still here, so a start that paused first would never reach this status.
    ASSERT_TRUE(reaches("Listening on port " + p, false));
    EXPECT_TRUE(clock->waits().empty()) << "the first start paused";
    const auto lines = log_once_written();
    ASSERT_FALSE(lines.empty());
    // The line's own time is copied into the expected value, so everything but the time is
    // checked, including that it is the only line.
    EXPECT_EQ(lines, (std::vector<LogEntry>{{lines[0].time, "info", "Ready for the phone on port " + p}}));
    EXPECT_GE(sink->events().size(), 2u);

    httplib::Client client("127.0.0.1", port());
    for (std::string path : {"/", "/v1"}) {
        auto greeting = client.Get(path.c_str());
        ASSERT_TRUE(greeting);
        EXPECT_EQ(greeting->status, 200);
        EXPECT_EQ(greeting->body, k_greeting);
        EXPECT_EQ(greeting->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
    // A trailing slash makes a different path, which gives 404, while a known path with the wrong
    // method gives 405.
    testing::expect_answers(client, {
        {"HEAD", "/", 200, ""},
        {"GET", "/v1/", 404, ""},
        {"GET", "/v1/orvel/", 404, ""},
        {"POST", "/v1", 405, "GET,HEAD"},
        {"GET", "/v1/orvel/tools/mcp", 405, ""},
        {"POST", "/v1/models", 405, "GET,HEAD"},
    });
    EXPECT_EQ(log().size(), 1u) << "the server's own answers were logged";
}

TEST_F(ServerLifecycle, BusyPortWaitsThenGivesUpAfterTwentyTries) {
    // The holder takes a port the system picks, so no other test can be on it.
    Runtime holder_runtime(1);
    auto holder = http::Listener::bind(holder_runtime.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(holder);
    set_port((*holder)->port());
    std::string p = std::to_string(port());

    restart();
    // The first bind fails at once, so "Starting…" may already have given way.
    auto first = state->server().status();
    EXPECT_TRUE(first == "Starting on port " + p + "…" || first == "Waiting for port " + p + "…") << first;
    ASSERT_TRUE(reaches("Waiting for port " + p + "…", false));
    // Twenty tries have 19 pauses between them, since the first try comes at once and nothing
    // follows the last.
    for (int pause = 0; pause < 19; ++pause) {
        // The clock may move only after the task has gone to sleep, or the pause would start after
        // the time had passed and never end.
        ASSERT_TRUE(clock->wait_for_sleepers(1)) << "pause " << pause;
        EXPECT_EQ(state->server().status(), "Waiting for port " + p + "…");
        clock->advance(k_bind_pause_ms);
    }
    std::string reason = "Address already in use";
    ASSERT_TRUE(reaches("Couldn't use port " + p + ": " + reason, false));
    EXPECT_EQ(clock->waits(), std::vector<std::int64_t>(19, k_bind_pause_ms));
    const auto lines = log_once_written();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, "err");
    EXPECT_EQ(lines[0].text, "Couldn't start on port " + p + ": " + reason);
}

TEST_F(ServerLifecycle, RestartMovesThePortAndCanTakeTheSameOneAgain) {
    restart();
    std::uint16_t first = port();
    ASSERT_TRUE(reaches("Listening on port " + std::to_string(first), false));

    std::uint16_t second = free_port();
    set_port(second);
    restart();
    // The status changes within restart() itself, before the new server has done anything.
    EXPECT_EQ(state->server().status(), "Starting on port " + std::to_string(second) + "…");
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // Unlike a first start, a restart pauses once before it binds.
    EXPECT_EQ(clock->waits(), std::vector<std::int64_t>{k_restart_pause_ms});
    ASSERT_TRUE(reaches("Listening on port " + std::to_string(second)));
    EXPECT_TRUE(answers(second));
    EXPECT_FALSE(answers(first)) << "the old server still answers";

    // The same port again: the old server lets go of it before the new one binds.
    restart();
    // The old status had this same text, but restart() has already replaced it with "Starting on
    // port", so this waits for the new server.
    ASSERT_TRUE(reaches("Listening on port " + std::to_string(second)));
    EXPECT_TRUE(answers(second));
}

TEST_F(ServerLifecycle, ServerWhoseSignalFiredBeforeItBoundStopsAtOnce) {
    auto stop = std::make_shared<ServerStop>();
    stop->fire();
    std::promise<void> ended;
    asio::co_spawn(runtime.executor(), run_server(port(), server_deps(state), stop, false, "127.0.0.1", testing::make_server_router(state, server_routes(state))),
                   [&ended](std::exception_ptr) { ended.set_value(); });
    // The promise is set however the server ends, with or without an exception, so this checks
    // only that it ends within 5 seconds.
    ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
    std::string p = std::to_string(port());
    // The signal is noticed only after binding, so the status and the log still announce the port,
    // although nothing answers there any more.
    EXPECT_EQ(state->server().status(), "Listening on port " + p);
    EXPECT_EQ(log().back().text, "Ready for the phone on port " + p);
    EXPECT_FALSE(answers(port()));
}

TEST_F(ServerLifecycle, HandlerThatThrowsBecomesALoggedErrorAnswer) {
    // The first handler contains no co_await or co_return, so it is a plain function that throws
    // when called, before there is a Task to await. That has to become a 500 as well.
    std::vector<http::Route> routes = {
        {"GET", "/throws", [](http::Request) -> Task<http::Reply> { throw std::runtime_error("boom"); }},
        {"GET", "/", get_root},
    };
    testing::ServedRouter served(testing::make_server_router(state, testing::with_program_access(state, std::move(routes))));
    httplib::Client client("127.0.0.1", served.port());
    auto thrown = client.Get("/throws");
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->status, 500);
    std::string message = "Orvel Desktop couldn't answer that: boom";
    EXPECT_EQ(thrown->body, error_body(500, message).body);
    EXPECT_EQ(log().back().kind, "err");
    EXPECT_EQ(log().back().text, message);
    // The exception costs only its own request; the server goes on answering.
    auto after = client.Get("/");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

}  // namespace
}  // namespace orvel
