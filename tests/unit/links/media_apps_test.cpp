// Following media apps: how each ComfyUI event lands in the port's record,
// the progress answer, one follower per port against a fake app over a real
// websocket (runs to the end, interrupted, failed, cut off, silent), and the
// proxy's POST on …/prompt that starts a follower.

#include <gtest/gtest.h>
#include <httplib.h>
#include <fmt/format.h>

#include <thread>

#include "core/encoding.hpp"
#include "links/links_routes.hpp"
#include "links/media_hello.hpp"
#include "links/peers.hpp"
#include "links/media_apps.hpp"
#include "fakes/fake_comfyui.hpp"
#include "support/chatgpt_world.hpp"
#include "support/ports.hpp"
#include "support/route_access.hpp"
#include "support/run_task.hpp"
#include "support/server_router.hpp"
#include "support/serving.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

using nlohmann::json;
// Checks how what a media app sends over its websocket ends up in the record kept for its port,
// and how the phone reads that record back. The first tests hand JSON texts and binary frames
// straight to the apply functions and look at the jobs and the preview. The fixture tests go
// through the progress route: a request starts a follower when none runs for that port, the fake
// app pushes events, and the test polls until the answer shows them. Route, follower and test
// share one MediaApps, so a test can read it without a request.
const std::string k_media_code = "orvel-abcd-efgh-jkmn";

// Feeds text events into a fresh record, as one follower would.
struct Events {
    MediaApp app;
    // The prompt that events without a prompt_id are counted for; a start event sets it, so it has
    // to live as long as the record does.
    std::string current;
    Events& operator<<(const json& event) {
        apply_comfyui_text(app, current, event.dump());
        return *this;
    }
    json job(const std::string& prompt) const {
        auto found = app.jobs.find(prompt);
        return found == app.jobs.end() ? json() : found->second;
    }
};

json event(const std::string& type, json data) { return {{"type", type}, {"data", std::move(data)}}; }

TEST(MediaEvents, EachEventStoresItsStatus) {
    struct Case {
        const char* name;
        json event;
        json stored;  // under "p1"; null: nothing stored
    };
    // An executing event ends the job when its node is null or missing, and stores nothing when it
    // names one. Progress without figures still stores value and max, as null. Error text loses
    // the whitespace at both ends; a message that is missing or no string is replaced by a fixed
    // sentence.
    const Case cases[] = {
        {"start", event("execution_start", {{"prompt_id", "p1"}}), {{"status", "running"}}},
        {"progress", event("progress", {{"prompt_id", "p1"}, {"value", 3}, {"max", 10}, {"node", "7"}}),
         {{"status", "running"}, {"value", 3}, {"max", 10}}},
        {"progress without figures", event("progress", {{"prompt_id", "p1"}}),
         {{"status", "running"}, {"value", nullptr}, {"max", nullptr}}},
        {"executing, no node", event("executing", {{"prompt_id", "p1"}, {"node", nullptr}}), {{"status", "done"}}},
        {"executing, node missing", event("executing", {{"prompt_id", "p1"}}), {{"status", "done"}}},
        {"executing a node", event("executing", {{"prompt_id", "p1"}, {"node", "12"}}), nullptr},
        {"success", event("execution_success", {{"prompt_id", "p1"}}), {{"status", "done"}}},
        {"interrupted", event("execution_interrupted", {{"prompt_id", "p1"}}),
         {{"status", "error"}, {"error", "Stopped."}}},
        {"error", event("execution_error", {{"prompt_id", "p1"}, {"exception_message", " \tOut of memory\r\n "}}),
         {{"status", "error"}, {"error", "Out of memory"}}},
        {"error without text", event("execution_error", {{"prompt_id", "p1"}}),
         {{"status", "error"}, {"error", "Something went wrong in ComfyUI."}}},
        {"error with a number", event("execution_error", {{"prompt_id", "p1"}, {"exception_message", 5}}),
         {{"status", "error"}, {"error", "Something went wrong in ComfyUI."}}},
        {"cached", event("execution_cached", {{"prompt_id", "p1"}, {"nodes", json::array()}}), nullptr},
        {"status", event("status", {{"status", {{"exec_info", {{"queue_remaining", 1}}}}}}), nullptr},
    };
    for (const auto& c : cases) {
        Events e;
        e << c.event;
        EXPECT_EQ(e.job("p1"), c.stored) << c.name;
        // A null for p1 alone would also come back if the event had been filed under another key,
        // such as the still empty current prompt; the empty map rules that out.
        if (c.stored.is_null()) {
            EXPECT_TRUE(e.app.jobs.empty()) << c.name;
        }
    }
}

TEST(MediaEvents, AStatusReplacesTheOneBeforeAndFollowsTheCurrentPrompt) {
    Events e;
    e << event("execution_start", {{"prompt_id", "p1"}})
      << event("progress", {{"value", 4}, {"max", 8}});  // no prompt id: the current one
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(e.job("p1"), (json{{"status", "running"}, {"value", 4}, {"max", 8}}));
    e << event("executing", {{"node", nullptr}});
    EXPECT_EQ(e.job("p1"), (json{{"status", "done"}}));  // replaced, not merged

    // Only a start moves the current prompt on; an event of another prompt doesn't.
    e << event("execution_start", {{"prompt_id", "p2"}}) << event("progress", {{"prompt_id", "p9"}, {"value", 1}})
      << event("execution_interrupted", json::object());
    // The p9 progress came after p2's start but left p2 current, so the interruption, sent with
    // empty data, is counted for p2.
    EXPECT_EQ(e.current, "p2");
    EXPECT_EQ(e.job("p2"), (json{{"status", "error"}, {"error", "Stopped."}}));
    EXPECT_EQ(e.job("p9")["status"], "running");
    EXPECT_EQ(e.job("p1"), (json{{"status", "done"}}));
}

TEST(MediaEvents, WhatIsNoEventChangesNothing) {
    Events e;
    e << event("execution_start", {{"prompt_id", "p1"}});
    const auto before = e.app.jobs;
    // Broken JSON, JSON that isn't an object, and a type that is missing or no string are all
    // passed over. The last text is a start without a prompt_id: it must leave p1 current, not
    // blank it, or later events without an id would lose their job.
    for (std::string text : {"not json", "", "[1,2]", "\"execution_start\"", R"({"data":{"prompt_id":"x"}})",
                             R"({"type":7,"data":{"prompt_id":"x"}})", R"({"type":"execution_start","data":[]})"}) {
        apply_comfyui_text(e.app, e.current, text);
        EXPECT_EQ(e.app.jobs, before) << text;
        EXPECT_EQ(e.current, "p1") << text;
    }
    // Data that isn't an object: the event counts, for the current prompt.
    apply_comfyui_text(e.app, e.current, R"({"type":"execution_success","data":"p7"})");
    EXPECT_EQ(e.job("p1"), (json{{"status", "done"}}));
    // The string p7 isn't taken for a prompt id: a job filed under it would make two.
    EXPECT_EQ(e.app.jobs.size(), 1u);
}

TEST(MediaEvents, AtMostTwoHundredJobsAndTheLatestStay) {
    Events e;
    for (int i = 0; i < 250; ++i) {
        // After 200 prompts each new start pushes out the job whose last news is oldest. The
        // starts for p200 to p249 push out 50 jobs, p001 to p050; p000 stays because each round
        // renews it.
        e << event("execution_start", {{"prompt_id", fmt::format("p{:03}", i)}});
        // The first prompt keeps getting news, so it is never the oldest.
        e << event("progress", {{"prompt_id", "p000"}, {"value", i}});
        ASSERT_LE(e.app.jobs.size(), k_media_jobs_kept);
    }
    EXPECT_EQ(e.app.jobs.size(), 200u);
    // job_changed has to shrink along with jobs; an entry left behind for each dropped job would
    // make it 250 here.
    EXPECT_EQ(e.app.job_changed.size(), 200u);
    EXPECT_EQ(e.job("p000")["value"], 249);
    EXPECT_TRUE(e.job("p249").is_object());
    // The edge of what is kept: p000 plus p051 to p249 makes 1 + 199 = 200, so p050 is the last
    // one dropped.
    EXPECT_TRUE(e.job("p051").is_object());
    EXPECT_TRUE(e.job("p050").is_null());
    EXPECT_TRUE(e.job("p001").is_null());
}

TEST(MediaEvents, PreviewFrames) {
    MediaApp app;
    apply_comfyui_binary(app, "p1", test::FakeComfyUI::preview_frame(2, "PNGDATA"));
    EXPECT_EQ(app.preview, "data:image/png;base64," + base64_encode("PNGDATA"));
    EXPECT_EQ(app.preview_for, "p1");
    EXPECT_EQ(app.preview_seq, 1u);
    // Of the formats tried only 2 is labelled PNG; 1, 0 and 3 come out as JPEG. Sg== is the base64
    // of the single byte J. Three more accepted frames take preview_seq from 1 to 4.
    for (std::uint32_t format : {1u, 0u, 3u}) {
        apply_comfyui_binary(app, "p2", test::FakeComfyUI::preview_frame(format, "J"));
        EXPECT_EQ(app.preview, "data:image/jpeg;base64,Sg==") << format;
    }
    EXPECT_EQ(app.preview_for, "p2");
    EXPECT_EQ(app.preview_seq, 4u);

    // Too short, or not a preview: ignored.
    apply_comfyui_binary(app, "p3", test::FakeComfyUI::preview_frame(2, ""));
    // Byte 3 ends the four-byte event type at the front of the frame, so a 2 there makes it a
    // different kind of message although its length is fine.
    apply_comfyui_binary(app, "p3", test::FakeComfyUI::preview_frame(2, "x").replace(3, 1, "\x02"));
    // The length is given because the text starts with a zero byte: without it the string would be
    // empty. Six bytes end before any picture data.
    apply_comfyui_binary(app, "p3", std::string("\0\0\0\1\0\0", 6));
    EXPECT_EQ(app.preview_seq, 4u);
    EXPECT_EQ(app.preview_for, "p2");
}

TEST(MediaApps, ProgressAnswerAndFollowingMark) {
    MediaApps apps;
    const json empty = {{"jobs", json::object()}, {"preview", ""}, {"preview_for", ""}, {"preview_seq", 0}};
    EXPECT_EQ(apps.progress(8188, 0), empty);

    EXPECT_TRUE(apps.begin_following(8188));
    // The second call finds the mark already set and gets false, which is how a port is kept to
    // one follower.
    EXPECT_FALSE(apps.begin_following(8188));
    EXPECT_EQ(apps.progress(8188, 0), empty);
    apps.change(8188, [](MediaApp& app) {
        app.jobs["b"] = {{"status", "done"}};
        app.jobs["a"] = {{"status", "running"}};
        app.preview = "data:image/png;base64,AA==";
        app.preview_for = "a";
        app.preview_seq = 5;
    });
    // The reader has seen picture 4 and the record holds 5, so the picture goes along; with 5
    // seen, below, its text is left empty while preview_for still comes.
    auto answer = apps.progress(8188, 4);
    EXPECT_EQ(answer.dump(), R"({"jobs":{"a":{"status":"running"},"b":{"status":"done"}},)"
                             R"("preview":"data:image/png;base64,AA==","preview_for":"a","preview_seq":5})");
    EXPECT_EQ(apps.progress(8188, 5)["preview"], "");
    EXPECT_EQ(apps.progress(8188, 5)["preview_for"], "a");

    apps.end_following(8188);
    EXPECT_FALSE(apps.find(8188)->following);
    EXPECT_EQ(apps.find(8188)->preview_seq, 5u);  // the data outlives the follower
    EXPECT_TRUE(apps.begin_following(8188));
    apps.end_following(9999);  // a port never followed gets no record
    EXPECT_FALSE(apps.find(9999).has_value());
}

TEST(MediaApps, Numbers) {
    // One leading plus and leading zeros are accepted; a minus, a second plus, spaces and hex are
    // not. 70000 is over the limit of 65535 and gives nothing instead of wrapping to 4464.
    const std::pair<std::string, std::optional<std::uint64_t>> u16[] = {
        {"8189", 8189}, {"+8189", 8189}, {"08189", 8189}, {"65535", 65535}, {"70000", std::nullopt},
        {"abc", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt},
        {"-1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto& [text, value] : u16) EXPECT_EQ(parse_plain_number(text, 65535), value) << text;
    EXPECT_EQ(parse_plain_number("18446744073709551615", UINT64_MAX), UINT64_MAX);
    // One more than 64 bits can hold. The overflow itself has to be noticed, since a value wrapped
    // to 0 would pass the limit.
    EXPECT_EQ(parse_plain_number("18446744073709551616", UINT64_MAX), std::nullopt);
    EXPECT_EQ(comfyui_socket_url(8188), "ws://127.0.0.1:8188/ws?clientId=orvel-desktop-media");
}

// Waits (bounded) until `ready` holds.
template <class Ready>
bool eventually_within(Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        // Looked at only after ready() has failed, so the condition is tried at least once, and
        // once more after the last sleep.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The progress route on a fresh map, served on loopback.
class MediaProgress : public ::testing::Test {
protected:
    // The route's deps carry the fixture's own map, so a test sees the very record that the route
    // and the follower write. The access code must be set before the first request, which sends it
    // as its bearer token.
    MediaProgress() {
        EXPECT_TRUE(t.state->settings().change([&](Settings& s) { s.access_code = k_media_code; }));
        std::vector<http::Route> routes = {
            {"GET", "/v1/orvel/media/progress",
             [d = links_deps(t.state, {.media_apps = apps})](http::Request r) {
                 return get_media_progress(d, std::move(r));
             },
             http::k_query},
        };
        served = std::make_unique<testing::ServedRouter>(testing::make_server_router(t.state, testing::with_program_access(t.state, std::move(routes))));
        client = std::make_unique<httplib::Client>("127.0.0.1", served->port());
        client->set_read_timeout(10, 0);
    }

    // Each call is a real request, so it also starts a follower when none runs. After a failure it
    // returns null, and a polling caller goes on comparing until its time is up.
    json progress(const std::string& query) {
        auto answer = client->Get("/v1/orvel/media/progress" + query, {{"Authorization", "Bearer " + k_media_code}});
        if (!answer || answer->status != 200) {
            ADD_FAILURE() << "progress" << query << ": " << (answer ? answer->status : -1);
            return nullptr;
        }
        return json::parse(answer->body);
    }
    std::string port_query() const { return fmt::format("?port={}", app.port()); }
    // Reads the record directly: asking the route whether the follower has ended would start a new
    // one.
    bool following() const {
        auto record = apps->find(app.port());
        return record && record->following;
    }

    // Members are destroyed from the bottom up, so the client and the server go before the fake
    // app and the state.
    test::TestState t;
    test::FakeComfyUI app;
    std::shared_ptr<MediaApps> apps = std::make_shared<MediaApps>();
    std::unique_ptr<testing::ServedRouter> served;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(MediaProgress, FollowsARunFromStartToEndWithPreviews) {
    const json empty = {{"jobs", json::object()}, {"preview", ""}, {"preview_for", ""}, {"preview_seq", 0}};
    EXPECT_EQ(progress(port_query()), empty);
    ASSERT_TRUE(app.wait_connected(1));
    EXPECT_EQ(app.targets(), std::vector<std::string>{"/ws?clientId=orvel-desktop-media"});
    EXPECT_TRUE(eventually_within([&] {
        auto lines = t.lines("info");
        return std::count(lines.begin(), lines.end(),
                          fmt::format("Following ComfyUI on port {} for Orvel Media", app.port())) == 1;
    }));
    // A second request while the follower runs starts none.
    progress(port_query() + "&seen=0");
    EXPECT_TRUE(following());

    ASSERT_TRUE(app.send_text(event("execution_start", {{"prompt_id", "p1"}}).dump()));
    ASSERT_TRUE(app.send_text(event("progress", {{"prompt_id", "p1"}, {"value", 3}, {"max", 10}}).dump()));
    // A binary frame names no prompt, so the picture is credited to the current one, p1. At
    // 300,000 bytes it also checks that a large message arrives whole; as base64 it is 400,000
    // characters.
    ASSERT_TRUE(app.send_binary(test::FakeComfyUI::preview_frame(2, std::string(300'000, '\xab'))));
    // The socket keeps the order, so once the picture is counted both texts sent before it have
    // been applied too.
    ASSERT_TRUE(eventually_within([&] { return progress(port_query())["preview_seq"] == 1; }));
    auto running = progress(port_query());
    EXPECT_EQ(running["jobs"], (json{{"p1", {{"status", "running"}, {"value", 3}, {"max", 10}}}}));
    EXPECT_EQ(running["preview"], "data:image/png;base64," + base64_encode(std::string(300'000, '\xab')));
    EXPECT_EQ(running["preview_for"], "p1");
    // The phone has that picture: it doesn't travel again.
    EXPECT_EQ(progress(port_query() + "&seen=1")["preview"], "");

    ASSERT_TRUE(app.send_binary(test::FakeComfyUI::preview_frame(1, "jpeg")));
    ASSERT_TRUE(app.send_text(event("executing", {{"prompt_id", "p1"}, {"node", nullptr}}).dump()));
    ASSERT_TRUE(eventually_within([&] { return progress(port_query())["jobs"]["p1"] == json{{"status", "done"}}; }));
    auto done = progress(port_query() + "&seen=1");
    EXPECT_EQ(done["preview"], "data:image/jpeg;base64," + base64_encode("jpeg"));
    EXPECT_EQ(done["preview_seq"], 2);
    // connected() counts connections since the start, not open ones, so 1 means that none of the
    // requests above opened a second.
    EXPECT_EQ(app.connected(), 1u);
}

TEST_F(MediaProgress, InterruptedAndFailedRunsAndACutOffApp) {
    progress(port_query());
    ASSERT_TRUE(app.wait_connected(1));
    ASSERT_TRUE(app.send_text(event("execution_start", {{"prompt_id", "a"}}).dump()));
    ASSERT_TRUE(app.send_text(event("execution_interrupted", {{"prompt_id", "a"}, {"node_id", "3"}}).dump()));
    ASSERT_TRUE(app.send_text(event("execution_start", {{"prompt_id", "b"}}).dump()));
    ASSERT_TRUE(app.send_text(
        event("execution_error", {{"prompt_id", "b"}, {"exception_message", "\n CUDA out of memory \n"}}).dump()));
    ASSERT_TRUE(app.send_text(event("execution_start", {{"prompt_id", "c"}}).dump()));
    ASSERT_TRUE(app.send_text(event("progress", {{"value", 1}, {"max", 4}}).dump()));
    const json expected = {{"a", {{"status", "error"}, {"error", "Stopped."}}},
                           {"b", {{"status", "error"}, {"error", "CUDA out of memory"}}},
                           {"c", {{"status", "running"}, {"value", 1}, {"max", 4}}}};
    ASSERT_TRUE(eventually_within([&] { return progress(port_query())["jobs"] == expected; }));

    // The app dies mid-run: the follower ends, what it saw stays.
    ASSERT_TRUE(app.drop());
    // Polls the record and not the route, which would start the next follower as soon as this one
    // ended. The line after reads the map for the same reason.
    ASSERT_TRUE(eventually_within([&] { return !following(); }));
    EXPECT_EQ(apps->progress(app.port(), 0)["jobs"], expected);

    // The next request follows again; the earlier run is answered until news comes.
    EXPECT_EQ(progress(port_query())["jobs"], expected);
    ASSERT_TRUE(app.wait_connected(2));
    ASSERT_TRUE(app.send_text(event("execution_success", {{"prompt_id", "c"}}).dump()));
    ASSERT_TRUE(eventually_within([&] { return progress(port_query())["jobs"]["c"] == json{{"status", "done"}}; }));

    // A clean close ends it the same way.
    ASSERT_TRUE(app.send_close());
    ASSERT_TRUE(eventually_within([&] { return !following(); }));
    // No third connection: after the close the follower doesn't reconnect by itself, it takes a
    // new request.
    EXPECT_EQ(app.connected(), 2u);
}

TEST_F(MediaProgress, NothingListeningRefusedAccessAndOddQueries) {
    const auto closed = test::refusing_port();
    progress(fmt::format("?port={}", closed));
    // Both halves matter: a record shows that a follower was begun for the port, and the cleared
    // mark that it gave up when the connection was refused.
    EXPECT_TRUE(eventually_within([&] {
        auto record = apps->find(closed);
        return record && !record->following;
    }));
    EXPECT_TRUE(t.lines("info").empty());  // an app that isn't running is no news

    // The guard refuses: no record, no follower.
    auto refused = client->Get("/v1/orvel/media/progress" + port_query(), {{"Authorization", "Bearer wrong"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_FALSE(apps->find(app.port()).has_value());

    // Ports that aren't numbers mean the app's usual port; the last value counts.
    for (const std::string query : {"", "?port=abc", "?port=70000", "?port=-1", "?port=1&port=x"}) {
        progress(query);
        EXPECT_TRUE(apps->find(k_default_media_port).has_value()) << query;
    }
    progress(fmt::format("?port=%2B{}", app.port()));
    EXPECT_TRUE(app.wait_connected(1));
    // Port 1 would have a record if the first value of ?port=1&port=x had counted.
    EXPECT_FALSE(apps->find(1).has_value());
    // `seen` that isn't a number counts as 0.
    apps->change(app.port(), [](MediaApp& a) {
        a.preview = "P";
        a.preview_seq = 0;
    });
    EXPECT_EQ(progress(port_query() + "&seen=x")["preview"], "");
    // The picture is left out only when seen equals preview_seq, as with x, which counts as 0. 3
    // isn't 0, so it is sent even though 3 is higher; a test for smaller would hide it.
    EXPECT_EQ(progress(port_query() + "&seen=3")["preview"], "P");
}

TEST(MediaFollower, LetsGoOfAnAppThatStaysSilent) {
    test::TestState t;
    test::FakeComfyUI app;  // never answers a ping
    auto apps = std::make_shared<MediaApps>();
    // follow_comfyui is called directly here, so the test sets the mark itself; the follower
    // clears it when it ends.
    ASSERT_TRUE(apps->begin_following(app.port()));
    Runtime runtime(2);
    const auto started = std::chrono::steady_clock::now();
    // Returns once the follower has ended. With 300 ms as the last argument that has to happen
    // within the 5 s checked next, though the app never closes the connection.
    test::run_task(runtime, follow_comfyui(links_deps(t.state).log, apps, app.port(), std::chrono::milliseconds(300)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(apps->find(app.port())->following);
    EXPECT_TRUE(app.wait_ended(1));
}

TEST(MediaFollower, TheProxyFollowsWorkItQueues) {
    test::TestState t;
    t.state->client = test::loopback_client();
    EXPECT_TRUE(t.state->settings().change([&](Settings& s) { s.access_code = k_media_code; }));
    // The link routes alone, with a map of followers the test can look at.
    auto apps = std::make_shared<MediaApps>();
    RouteTable routes;
    add_links_routes(routes, links_deps(t.state, {.links = std::make_shared<LinkState>(), .media_apps = apps,
                                                  .media_hello = std::make_shared<MediaHelloSources>()}));
    testing::ServedRouter served(testing::make_server_router(t.state, std::move(routes)));
    httplib::Client client("127.0.0.1", served.port());
    client.set_read_timeout(30, 0);
    const httplib::Headers auth = {{"Authorization", "Bearer " + k_media_code}};
    test::FakeComfyUI queued, looked_at;

    // A GET on …/prompt only looks; a POST queues work and is followed.
    client.Get(fmt::format("/v1/orvel/media/tool/{}/prompt", looked_at.port()), auth);
    client.Post(fmt::format("/v1/orvel/media/tool/{}/api/prompt?x=1", queued.port()), auth, "{}", "application/json");
    ASSERT_TRUE(queued.wait_connected(1));
    EXPECT_EQ(queued.targets().back(), "/ws?clientId=orvel-desktop-media");
    // An absence can only be waited out. The GET went first and the POST's follower has already
    // connected, so 300 ms is a fair wait.
    EXPECT_FALSE(looked_at.wait_connected(1, std::chrono::milliseconds(300)));
    EXPECT_FALSE(apps->find(looked_at.port()).has_value());
    EXPECT_TRUE(apps->find(queued.port())->following);
    queued.drop();
    EXPECT_TRUE(eventually_within([&] { return !apps->find(queued.port())->following; }));
    // served is destroyed before t, so the client held by t's state is let go here, while the
    // server's event loop it was called from still exists.
    t.state->client.reset();
}

}  // namespace
}  // namespace orvel
