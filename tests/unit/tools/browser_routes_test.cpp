// Browser jobs through the local API, as the phone and the extension drive
// them: the real router and handlers on loopback, time in a fake clock.

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/files.hpp"
#include "support/route_access.hpp"
#include "support/server_router.hpp"
#include "support/serving.hpp"
#include "support/test_state.hpp"
#include "tools/browser/job_store.hpp"
#include "tools/browser/routes.hpp"

namespace orvel {
namespace {

// Drives browser jobs over HTTP from creation through approval, queued actions and reports to
// completion, cancelling or revoking. The fixture puts a real store and the route handlers behind
// a loopback server, and each test plays both the side that creates jobs and the extension that
// polls for work. Time moves only when a test advances the fake clock, so limits are crossed to
// the millisecond. Calling `serve()` again mid-test swaps store, server and client while the
// settings folder stays, so what survives must have come from the file.
constexpr std::int64_t k_routes_start = 1'700'000'000'000;
// Stored in the settings by the constructor and sent as the bearer token by the client; the two
// must agree or requests get 401.
const char* const k_code = "orvel-abcd-efgh-jkmn";

class BrowserRoutesTest : public ::testing::Test {
protected:
    BrowserRoutesTest() : clock(std::make_shared<FakeClock>(k_routes_start)), t(Settings{}, clock) {
        // The access code has to be in the settings before the first request; the client built by
        // `serve()` sends the same code.
        EXPECT_TRUE(t.state->settings().change([](Settings& s) { s.access_code = k_code; }));
        serve();
    }

    // A fresh store and server over the same folder: what a restart of the program does.
    void serve() {
        // The old client and server go first, so neither is left working on the job file when the
        // new store reads it.
        client.reset();
        served.reset();
        store = std::make_shared<BrowserJobStore>(t.state->settings_path);
        auto bind = [this](auto handler) -> http::Handler {
            // The dependencies are built once per route, while `serve()` runs, not per request.
            // The store must therefore be assigned before the route list is made, or the handlers
            // would get the previous one.
            return [deps = tools_deps(t.state, store), handler](http::Request r) {
                return handler(deps, std::move(r));
            };
        };
        std::vector<http::Route> routes{
            {"GET", "/v1/orvel/browser/jobs", bind(get_browser_jobs), http::k_query},
            {"POST", "/v1/orvel/browser/jobs", bind(post_browser_jobs), http::k_json_body},
            {"POST", "/v1/orvel/browser/jobs/action", bind(post_browser_jobs_action), http::k_json_body},
            {"POST", "/v1/orvel/browser/jobs/complete", bind(post_browser_jobs_complete), http::k_json_body},
            {"POST", "/v1/orvel/browser/jobs/cancel", bind(post_browser_jobs_cancel), http::k_json_body},
            {"POST", "/v1/orvel/browser/jobs/revoke", bind(post_browser_jobs_revoke), http::k_json_body},
            {"GET", "/v1/orvel/browser/extension/next", bind(get_browser_extension_next)},
            {"POST", "/v1/orvel/browser/extension/approve", bind(post_browser_extension_approve), http::k_json_body},
            {"POST", "/v1/orvel/browser/extension/report", bind(post_browser_extension_report), http::k_json_body},
        };
        served = std::make_unique<testing::ServedRouter>(testing::make_server_router(t.state, testing::with_program_access(t.state, std::move(routes))));
        // The port is known only once the server exists, and a new server may get another one, so
        // the client is rebuilt with each `serve()`.
        client = std::make_unique<httplib::Client>("127.0.0.1", served->port());
        client->set_connection_timeout(5);
        client->set_read_timeout(10);
        // The device name sent here is what the log line of an approval starts with.
        client->set_default_headers({{"Authorization", std::string("Bearer ") + k_code},
                                     {"x-orvel-device-name", "Zad's Chrome"}});
    }

    // Status 0 with a null body means no answer came at all, so a broken connection shows up as a
    // failed comparison. A body that isn't JSON becomes a discarded value instead of throwing.
    std::pair<int, Json> post(const std::string& path, const Json& body) {
        auto r = client->Post(path, body.dump(), "application/json");
        if (!r) return {0, nullptr};
        return {r->status, Json::parse(r->body, nullptr, false)};
    }
    std::pair<int, Json> get(const std::string& path) {
        auto r = client->Get(path);
        if (!r) return {0, nullptr};
        return {r->status, Json::parse(r->body, nullptr, false)};
    }
    static Json error(std::string_view message) {
        return Json{{"error", {{"message", message}, {"type", "orvel_desktop"}}}};
    }
    // Creates a pending job and gives its id. The changes replace whole top-level scope keys, so
    // passing `sites` swaps the full list. No `actions` are sent, which leaves the default list in
    // force. A refusal fails the status check, and its error body has no `id`, so the result is
    // then an empty string.
    std::string create_job(Json scope_changes = Json::object()) {
        Json scope{{"sites", {"*.example.com"}}, {"max_seconds", 600}, {"max_credits", 5}, {"max_downloads", 1}};
        scope.update(scope_changes);
        auto [status, job] = post("/v1/orvel/browser/jobs", {{"goal", "Fetch the invoice"}, {"scope", scope}});
        EXPECT_EQ(status, 200) << job;
        return job.value("id", "");
    }

    // Members are built in this order and destroyed in reverse: the clock must exist before the
    // state that shares it, and the client and server go before the store and the state they work
    // on.
    std::shared_ptr<FakeClock> clock;
    test::TestState t;
    std::shared_ptr<BrowserJobStore> store;
    std::unique_ptr<testing::ServedRouter> served;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(BrowserRoutesTest, AWholeJobFromThePhoneThroughTheExtensionAcrossARestart) {
    const std::string id = create_job();
    auto [status, job] = get("/v1/orvel/browser/jobs?id=" + id);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(job["requested_by"], "Orvel Mobile");
    EXPECT_EQ(job["status"], "pending");

    auto [s1, offer] = get("/v1/orvel/browser/extension/next");
    EXPECT_EQ(offer["kind"], "approval");
    EXPECT_EQ(offer["job"]["id"], id);
    auto [s2, approved] = post("/v1/orvel/browser/extension/approve", {{"job_id", id}, {"allow", true}});
    EXPECT_EQ(approved["status"], "running");
    EXPECT_EQ(t.lines("info").back(), "Zad's Chrome approved the browser job: Fetch the invoice");

    // The URL lies under `*.example.com` and the cost of 2 is below the limit of 5, so the action
    // passes the scope and credit checks.
    Json action{{"job_id", id}, {"idempotency_key", "open"}, {"action", "navigate"},
                {"args", {{"url", "https://billing.example.com/invoices"}}}, {"credit_cost", 2}};
    auto [s3, queued] = post("/v1/orvel/browser/jobs/action", action);
    ASSERT_EQ(s3, 200) << queued;
    EXPECT_EQ(queued["duplicate"], false);
    // Sending the same key again must return the command already queued, not a second one;
    // otherwise a retried request would make the browser act twice.
    auto [s4, again] = post("/v1/orvel/browser/jobs/action", action);
    EXPECT_EQ(s4, 200);
    EXPECT_EQ(again["duplicate"], true);
    EXPECT_EQ(again["command"], queued["command"]);

    serve();  // the program restarts; the store reloads from its file
    // The command was queued but not yet handed out before the restart, so it must be offered now
    // under its old id.
    auto [s5, work] = get("/v1/orvel/browser/extension/next");
    ASSERT_EQ(work["kind"], "command") << work;
    EXPECT_EQ(work["command"]["id"], queued["command"]["id"]);
    // `evidence` is a list holding one object; the extra pair of braces makes it an array.
    auto [s6, reported] = post("/v1/orvel/browser/extension/report",
                               {{"job_id", id}, {"command_id", work["command"]["id"]}, {"status", "completed"},
                                {"result", {{"ok", true}}}, {"page", {{"url", "https://billing.example.com/invoices"}}},
                                {"evidence", {{{"kind", "download"}, {"file", "invoice.pdf"}}}}});
    ASSERT_EQ(s6, 200) << reported;
    // The 2 credits named when the action was queued are counted as used once its report is in.
    EXPECT_EQ(reported["credits_used"], 2);
    // The job is still running, but it has no command left to hand out, so the poll has nothing to
    // offer.
    EXPECT_EQ(get("/v1/orvel/browser/extension/next").second, Json({{"kind", "idle"}}));

    auto [s7, done] = post("/v1/orvel/browser/jobs/complete", {{"job_id", id}, {"summary", "Got invoice.pdf"}});
    ASSERT_EQ(s7, 200) << done;
    EXPECT_EQ(done["status"], "completed");
    // The summary is added as the last piece of evidence, after what the extension reported.
    EXPECT_EQ(done["evidence"].back()["text"], "Got invoice.pdf");
    serve();
    // Comparing the whole answer, not just the status, shows that each field of a finished job
    // comes back from the file.
    EXPECT_EQ(get("/v1/orvel/browser/jobs?id=" + id).second, done);
}

TEST_F(BrowserRoutesTest, EachRouteAnswersItsRefusalsWithItsOwnStatus) {
    // The same message comes with different statuses: 404 from reading, cancelling, revoking and
    // approving, 409 from action and complete, 400 from report. Callers may tell routes apart by
    // status, so keep each one as it is.
    EXPECT_EQ(get("/v1/orvel/browser/jobs"), std::make_pair(404, error("No browser job with that id.")));
    // A body that is JSON but not an object is answered like one without a goal.
    EXPECT_EQ(post("/v1/orvel/browser/jobs", Json::array()),
              std::make_pair(400, error("Give the browser job a clear goal.")));
    // Both the key and the job are missing here, and the answer names the key: it is checked
    // before the job is looked up.
    EXPECT_EQ(post("/v1/orvel/browser/jobs/action", {{"job_id", "nope"}}),
              std::make_pair(409, error("Every browser action needs a stable idempotency_key.")));
    EXPECT_EQ(post("/v1/orvel/browser/jobs/action", {{"job_id", "nope"}, {"idempotency_key", "k"}}),
              std::make_pair(409, error("No browser job with that id.")));
    EXPECT_EQ(post("/v1/orvel/browser/jobs/complete", {{"job_id", "nope"}}),
              std::make_pair(409, error("No browser job with that id.")));
    // A `job_id` of the wrong type is treated as an unknown id, not as a separate kind of error.
    for (const char* path : {"/v1/orvel/browser/jobs/cancel", "/v1/orvel/browser/jobs/revoke"})
        EXPECT_EQ(post(path, {{"job_id", 5}}), std::make_pair(404, error("No browser job with that id.")));
    EXPECT_EQ(post("/v1/orvel/browser/extension/approve", {{"job_id", "nope"}, {"allow", true}}),
              std::make_pair(404, error("No browser job with that id.")));
    EXPECT_EQ(post("/v1/orvel/browser/extension/report", {{"job_id", "nope"}}),
              std::make_pair(400, error("No browser job with that id.")));
    // One line per refusal above: one read, one create, two actions, one complete, one cancel, one
    // revoke, one approve and one report make nine.
    EXPECT_EQ(t.lines("err").size(), 9u);

    const std::string id = create_job();
    // This replaces the whole set of default headers, so the device name is gone as well as the
    // right code.
    client->set_default_headers({{"Authorization", "Bearer wrong"}});
    EXPECT_EQ(get("/v1/orvel/browser/extension/next").first, 401);
    EXPECT_EQ(get("/v1/orvel/browser/jobs?id=" + id).first, 401);
    EXPECT_EQ(post("/v1/orvel/browser/extension/approve", {{"job_id", id}, {"allow", true}}).first, 401);
    EXPECT_EQ(post("/v1/orvel/browser/jobs/cancel", {{"job_id", id}}).first, 401);
    // The client can no longer read the job, so the file is read directly. It still says
    // `pending`: neither the approval nor the cancel with the wrong code got through.
    EXPECT_EQ(Json::parse(*read_file(store->file()))[0]["status"], "pending");
}

TEST_F(BrowserRoutesTest, LimitsOfTimeCreditsAndDownloadsHoldThroughTheRoutes) {
    const std::string id = create_job({{"max_seconds", 30}});
    post("/v1/orvel/browser/extension/approve", {{"job_id", id}, {"allow", true}});
    // The scope allows 5 credits and this single action asks for 6, so it is refused before
    // anything has been spent.
    EXPECT_EQ(post("/v1/orvel/browser/jobs/action",
                   {{"job_id", id}, {"idempotency_key", "c"}, {"action", "click"}, {"credit_cost", 6}}),
              std::make_pair(409, error("That action would exceed the approved credit limit.")));
    const Json file{{"url", "https://files.example.com/invoice.pdf"}};
    // A refused download must not use up the allowance of one: `d0` fails on its site, and `d1`
    // below still goes through.
    EXPECT_EQ(post("/v1/orvel/browser/jobs/action",
                   {{"job_id", id}, {"idempotency_key", "d0"}, {"action", "download"}, {"args", {{"url", "https://evil.test/x"}}}}),
              std::make_pair(409, error("That download is outside the approved site scope.")));
    EXPECT_EQ(post("/v1/orvel/browser/jobs/action",
                   {{"job_id", id}, {"idempotency_key", "d1"}, {"action", "download"}, {"args", file}})
                  .first,
              200);
    // The arguments equal those of `d1`, but the key is new, so this is a second download and not
    // a repeat. With `max_downloads` at 1 it is refused.
    EXPECT_EQ(post("/v1/orvel/browser/jobs/action",
                   {{"job_id", id}, {"idempotency_key", "d2"}, {"action", "download"}, {"args", file}}),
              std::make_pair(409, error("That action would exceed the approved download limit.")));
    EXPECT_EQ(post("/v1/orvel/browser/jobs/action",
                   {{"job_id", id}, {"idempotency_key", "n"}, {"action", "navigate"}, {"args", {{"url", "https://evil.test"}}}}),
              std::make_pair(409, error("That navigation leaves the approved site scope.")));

    // A later job waits behind an expired one; the poll fails the first and offers the second.
    const std::string later = create_job({{"max_seconds", 600}});
    // One millisecond past the 30 seconds of the first job. The clock hasn't moved since the
    // start, so it makes no difference here whether the time counts from creation or approval. The
    // later job has 600 seconds and is still good.
    clock->advance(30'001);
    auto [status, work] = get("/v1/orvel/browser/extension/next");
    EXPECT_EQ(work["kind"], "approval");
    EXPECT_EQ(work["job"]["id"], later);
    auto [s2, expired] = get("/v1/orvel/browser/jobs?id=" + id);
    EXPECT_EQ(expired["status"], "failed");
    EXPECT_EQ(expired["error"]["code"], "duration_limit");
}

TEST_F(BrowserRoutesTest, AnActionRunningPast45SecondsIsBlockedNotRepeated) {
    const std::string id = create_job();
    post("/v1/orvel/browser/extension/approve", {{"job_id", id}, {"allow", true}});
    post("/v1/orvel/browser/jobs/action", {{"job_id", id}, {"idempotency_key", "1"}, {"action", "click"}});
    post("/v1/orvel/browser/jobs/action", {{"job_id", id}, {"idempotency_key", "2"}, {"action", "click"}});
    // This poll hands out the first command in queue order, and its 45 seconds begin here.
    EXPECT_EQ(get("/v1/orvel/browser/extension/next").second["command"]["idempotency_key"], "1");
    clock->advance(45'001);
    // Nobody can tell whether the click happened, so it is not offered again. The second command
    // isn't offered either, because its job is now blocked.
    EXPECT_EQ(get("/v1/orvel/browser/extension/next").second, Json({{"kind", "idle"}}));
    auto [status, job] = get("/v1/orvel/browser/jobs?id=" + id);
    EXPECT_EQ(job["status"], "blocked");
    EXPECT_EQ(job["error"]["code"], "outcome_uncertain");
    // The command behind the uncertain one keeps its state; blocking the job doesn't mark it as
    // failed or done.
    EXPECT_EQ(job["commands"][1]["status"], "pending");
}

TEST_F(BrowserRoutesTest, CancelAndRevokeReachTheExtension) {
    // Two jobs cover both states: one is cancelled while it still waits for approval, the other is
    // revoked after it was approved.
    const std::string cancelled = create_job();
    const std::string revoked = create_job();
    post("/v1/orvel/browser/extension/approve", {{"job_id", revoked}, {"allow", true}});
    auto [s1, c] = post("/v1/orvel/browser/jobs/cancel", {{"job_id", cancelled}});
    EXPECT_EQ(c["error"]["code"], "cancelled");
    auto [s2, r] = post("/v1/orvel/browser/jobs/revoke", {{"job_id", revoked}});
    EXPECT_EQ(r["permission_revoked"], true);
    EXPECT_EQ(get("/v1/orvel/browser/extension/next").second, Json({{"kind", "idle"}}));
    // `read` is among the default actions, so it is the blocked status that refuses this one.
    EXPECT_EQ(post("/v1/orvel/browser/jobs/action", {{"job_id", revoked}, {"idempotency_key", "k"}, {"action", "read"}}),
              std::make_pair(409, error("That browser job is blocked. Check its status before sending an action.")));
    // Cancelling a job that is already blocked gives back the same job, so the revocation and its
    // error aren't overwritten.
    EXPECT_EQ(post("/v1/orvel/browser/jobs/cancel", {{"job_id", revoked}}).second, r);
}

}  // namespace
}  // namespace orvel
