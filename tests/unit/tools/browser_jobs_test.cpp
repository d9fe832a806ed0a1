// The life of a browser job: creation and its checks, actions within the
// approved limits, the extension's poll, approval and reports, cancelling,
// and the store file across a restart.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "support/damaged_store.hpp"
#include "support/file_size_limit.hpp"
#include "support/test_state.hpp"
#include "tools/browser/agent_tools.hpp"
#include "tools/browser/jobs.hpp"

namespace orvel {
namespace {

constexpr std::int64_t k_start = 1'700'000'000'000;

class BrowserJobsTest : public ::testing::Test {
protected:
    BrowserJobsTest() : clock(std::make_shared<FakeClock>(k_start)), t(Settings{}, clock) {}

    Json scope_with(Json changes) {
        Json scope{{"sites", {"shop.example.com"}}, {"actions", Json::array()}, {"max_seconds", 600},
                   {"max_credits", 10}};
        if (changes.is_object()) scope.update(changes);
        return scope;
    }
    Result<std::string> create(Json scope, std::string goal = "Download the March invoice") {
        return create_browser_job(store, *t.state->clock, t.state->log(),
                                  Json{{"goal", goal}, {"acceptance", " a PDF "}, {"scope", scope}}, k_agent_requester);
    }
    // A job approved and running; gives its id.
    std::string running_job(Json scope_changes = Json::object()) {
        auto made = create(scope_with(std::move(scope_changes)));
        EXPECT_TRUE(made) << made.error();
        const std::string id = Json::parse(*made)["id"];
        EXPECT_TRUE(approve_browser_job(store, *t.state->clock, t.state->log(), id, true, "Pixel"));
        return id;
    }
    Result<Json> queue(const std::string& id, Json arguments) {
        auto queued = queue_browser_action(store, *t.state->clock, id, arguments);
        if (!queued) return tl::unexpected(queued.error());
        return Json::parse(*queued);
    }
    Json status(const std::string& id) { return Json::parse(*browser_job_status(store, *t.state->clock, id)); }
    Result<Json> report(Json body) { return report_browser_action(store, *t.state->clock, body); }
    std::string file_text() { return read_file(store.file()).value_or(""); }

    std::shared_ptr<FakeClock> clock;
    test::TestState t;
    BrowserJobStore store{t.state->settings_path};
};

TEST_F(BrowserJobsTest, CreationRefusesWhatThePersonCouldNotApprove) {
    const std::string max_goal(2000, 'g');
    struct Case {
        Json arguments;
        std::string error;  // empty: created
    } cases[] = {
        {nullptr, "Give the browser job a clear goal."},
        {Json::array(), "Give the browser job a clear goal."},
        {{{"goal", "   "}, {"scope", scope_with({})}}, "Give the browser job a clear goal."},
        {{{"goal", max_goal}, {"scope", scope_with({})}}, ""},
        {{{"goal", max_goal + "g"}, {"scope", scope_with({})}}, "The browser job goal is too long."},
        {{{"goal", "g"}}, "Give at least one exact site (for example example.com) for this browser job."},
        {{{"goal", "g"}, {"scope", "shop.example.com"}},
         "Give at least one exact site (for example example.com) for this browser job."},
        {{{"goal", "g"}, {"scope", scope_with({{"max_seconds", -5}})}},
         "Give at least one exact site (for example example.com) for this browser job."},
        {{{"goal", "g"}, {"scope", scope_with({{"sites", {" ", ""}}})}},
         "Give at least one exact site (for example example.com) for this browser job."},
        // Sites the scope check could never match are refused, not approved.
        {{{"goal", "g"}, {"scope", scope_with({{"sites", {"shop.example.com", " *.com "}}})}},
         "A browser job can't visit \"*.com\": give a full host name such as example.com, or *.example.com for a "
         "whole domain."},
        {{{"goal", "g"}, {"scope", scope_with({{"sites", {"localhost"}}})}},
         "A browser job can't visit \"localhost\": give a full host name such as example.com, or *.example.com "
         "for a whole domain."},
        {{{"goal", "g"}, {"scope", scope_with({{"sites", {"http://intranet"}}})}},
         "A browser job can't visit \"http://intranet\": give a full host name such as example.com, or "
         "*.example.com for a whole domain."},
        {{{"goal", "g"}, {"scope", scope_with({{"sites", {"http://[::1]"}}})}},
         "A browser job can't visit \"http://[::1]\": give a full host name such as example.com, or "
         "*.example.com for a whole domain."},
        {{{"goal", "g"}, {"scope", scope_with({{"sites", {"https://*.com"}}})}},
         "A browser job can't visit \"https://*.com\": give a full host name such as example.com, or "
         "*.example.com for a whole domain."},
        {{{"goal", "g"}, {"scope", scope_with({{"sites", {std::string(300, 'x')}}})}},
         "A browser job can't visit \"" + std::string(80, 'x') +
             "…\": give a full host name such as example.com, or *.example.com for a whole domain."},
        {{{"goal", "g"}, {"scope", scope_with({{"actions", {"read", "hover"}}})}},
         "Allowed browser actions are: read, click, type, upload, download, navigate, screenshot, wait."},
        {{{"goal", "g"}, {"scope", scope_with({{"max_seconds", 0}})}}, "max_seconds must be between 1 and 7200."},
        {{{"goal", "g"}, {"scope", scope_with({{"max_seconds", 7201}})}}, "max_seconds must be between 1 and 7200."},
        {{{"goal", "g"}, {"scope", scope_with({{"max_seconds", 7200}})}}, ""},
        {{{"goal", "g"}, {"scope", scope_with({{"max_credits", 10000}})}}, ""},
        {{{"goal", "g"}, {"scope", scope_with({{"max_credits", 10001}})}}, "max_credits is too large."},
    };
    for (const auto& c : cases) {
        auto made = create_browser_job(store, *t.state->clock, t.state->log(), c.arguments, k_agent_requester);
        EXPECT_EQ(made ? std::string() : made.error(), c.error) << c.arguments.dump().substr(0, 80);
    }
}

TEST_F(BrowserJobsTest, SitesAndActionsAreCleanedUpOnce) {
    Json sites = {" HTTPS://Shop.Example.com/orders/ ", "shop.example.com", " "};
    for (int i = 0; i < 22; ++i) sites.push_back("s" + std::to_string(i % 19) + ".example.com");
    auto made = create(scope_with({{"sites", sites}, {"actions", {" click ", "Click", "click", "READ"}}}));
    ASSERT_TRUE(made) << made.error();
    Json job = Json::parse(*made);
    EXPECT_EQ(job["scope"]["sites"].size(), 20u);
    EXPECT_EQ(job["scope"]["sites"][0], "s0.example.com");
    EXPECT_EQ(job["scope"]["sites"][19], "shop.example.com");
    EXPECT_EQ(job["scope"]["actions"], Json({"click", "read"}));
    EXPECT_EQ(job["requested_by"], "Orvel agent");
    EXPECT_EQ(job["acceptance"], "a PDF");
    EXPECT_EQ(job["status"], "pending");
    EXPECT_EQ(job["expires_at"], k_start + 600'000);
    EXPECT_EQ(t.lines("in"), std::vector<std::string>{"Browser job waiting for approval: Download the March invoice"});

    sites.push_back("s19.example.com");
    sites.push_back("s20.example.com");
    EXPECT_EQ(create(scope_with({{"sites", sites}})).error(), "A browser job can cover at most 20 sites.");
    auto all = create(scope_with({}));
    EXPECT_EQ(Json::parse(*all)["scope"]["actions"],
              Json({"click", "download", "navigate", "read", "screenshot", "type", "upload", "wait"}));
}

TEST_F(BrowserJobsTest, ActionsAreCheckedInOrderAgainstTheApprovedScope) {
    EXPECT_EQ(queue("nope", {{"action", "read"}}).error(), "Every browser action needs a stable idempotency_key.");
    EXPECT_EQ(queue("nope", {{"idempotency_key", std::string(161, 'k')}}).error(),
              "Every browser action needs a stable idempotency_key.");
    EXPECT_EQ(queue("nope", {{"idempotency_key", "k"}}).error(), "No browser job with that id.");

    auto pending = create(scope_with({}));
    const std::string pending_id = Json::parse(*pending)["id"];
    EXPECT_EQ(queue(pending_id, {{"idempotency_key", "k"}, {"action", "read"}}).error(),
              "That browser job is pending. Check its status before sending an action.");

    const std::string id = running_job({{"actions", {"read", "navigate", "download"}}, {"sites", {"*.example.com"}}});
    struct Case {
        Json arguments;
        std::string error;
    } cases[] = {
        {{{"idempotency_key", "c"}, {"action", "click"}}, "The approved job does not allow click."},
        {{{"idempotency_key", "n1"}, {"action", "navigate"}, {"args", {{"url", "http://sub.example.com/a"}}}}, ""},
        {{{"idempotency_key", "n2"}, {"action", "Navigate"}, {"args", {{"url", "ftp://sub.example.com/"}}}},
         "That navigation leaves the approved site scope."},
        {{{"idempotency_key", "n3"}, {"action", "navigate"}}, "That navigation leaves the approved site scope."},
        {{{"idempotency_key", "n4"}, {"action", "navigate"}, {"args", {{"url", "https://example.com.evil.test"}}}},
         "That navigation leaves the approved site scope."},
        {{{"idempotency_key", "r1"}, {"action", "read"}, {"credit_cost", 11}},
         "That action would exceed the approved credit limit."},
        {{{"idempotency_key", "r2"}, {"action", "read"}, {"credit_cost", 1.5}}, ""},
        // A download is held to the sites as a navigation is, whatever page it starts from.
        {{{"idempotency_key", "d1"}, {"action", "download"}, {"args", {{"url", "https://files.example.com/a.pdf"}}}},
         ""},
        {{{"idempotency_key", "d2"}, {"action", "download"}, {"args", {{"url", "https://evil.test/a.pdf"}}}},
         "That download is outside the approved site scope."},
        {{{"idempotency_key", "d3"}, {"action", "download"}, {"args", {{"selector", "a.invoice"}}}},
         "That download is outside the approved site scope."},
        {{{"idempotency_key", "d4"}, {"action", "download"}, {"args", {{"url", "file:///etc/passwd"}}}},
         "That download is outside the approved site scope."},
    };
    for (const auto& c : cases) {
        auto queued = queue(id, c.arguments);
        EXPECT_EQ(queued ? std::string() : queued.error(), c.error) << c.arguments.dump();
    }
    auto job = status(id);
    ASSERT_EQ(job["commands"].size(), 3u);
    EXPECT_EQ(job["commands"][0]["status"], "pending");
    EXPECT_EQ(job["commands"][1]["credit_cost"], 0);
    EXPECT_EQ(job["commands"][1]["args"], Json::object());
    EXPECT_EQ(job["commands"][2]["action"], "download");
}

TEST_F(BrowserJobsTest, ARepeatedKeyAnswersTheFirstActionWhateverHappenedSince) {
    const std::string id = running_job();
    auto first = queue(id, {{"idempotency_key", " once "}, {"action", "read"}, {"args", {{"selector", "#a"}}}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["duplicate"], false);
    const std::string before = file_text();
    ASSERT_TRUE(cancel_browser_job(store, *t.state->clock, id, false));
    auto again = queue(id, {{"idempotency_key", "once"}, {"action", "click"}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["duplicate"], true);
    EXPECT_EQ((*again)["command"]["id"], (*first)["command"]["id"]);
    EXPECT_EQ((*again)["command"]["status"], "blocked");
    EXPECT_NE(file_text(), before);
    EXPECT_EQ(queue(id, {{"idempotency_key", "new"}, {"action", "read"}}).error(),
              "That browser job is blocked. Check its status before sending an action.");
}

TEST_F(BrowserJobsTest, CreditsAreReservedByUnfinishedActionsAndChargedOnce) {
    const std::string id = running_job({{"max_credits", 10}});
    auto a = queue(id, {{"idempotency_key", "a"}, {"action", "read"}, {"credit_cost", 4}});
    ASSERT_TRUE(a);
    ASSERT_EQ(next_browser_work(store, *t.state->clock)["kind"], "command");
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(report({{"job_id", id}, {"command_id", (*a)["command"]["id"]}, {"status", "completed"}}));
    EXPECT_EQ(status(id)["credits_used"], 4);
    ASSERT_TRUE(queue(id, {{"idempotency_key", "b"}, {"action", "read"}, {"credit_cost", 3}}));
    EXPECT_TRUE(queue(id, {{"idempotency_key", "c"}, {"action", "read"}, {"credit_cost", 3}}));
    EXPECT_EQ(queue(id, {{"idempotency_key", "d"}, {"action", "read"}, {"credit_cost", 1}}).error(),
              "That action would exceed the approved credit limit.");

    const std::string free_only = running_job({{"max_credits", 0}});
    EXPECT_TRUE(queue(free_only, {{"idempotency_key", "a"}, {"action", "read"}, {"credit_cost", 0}}));
    EXPECT_FALSE(queue(free_only, {{"idempotency_key", "b"}, {"action", "read"}, {"credit_cost", 1}}));
}

TEST_F(BrowserJobsTest, DownloadsCountUntilTheyFail) {
    const std::string id = running_job({{"max_downloads", 2}});
    const Json args{{"url", "https://shop.example.com/invoice.pdf"}};
    auto first = queue(id, {{"idempotency_key", "d1"}, {"action", "download"}, {"args", args}});
    ASSERT_TRUE(queue(id, {{"idempotency_key", "d2"}, {"action", "download"}, {"args", args}}));
    ASSERT_EQ(next_browser_work(store, *t.state->clock)["command"]["id"], (*first)["command"]["id"]);
    ASSERT_TRUE(report({{"job_id", id}, {"command_id", (*first)["command"]["id"]}, {"status", "completed"}}));
    EXPECT_EQ(queue(id, {{"idempotency_key", "d3"}, {"action", "download"}, {"args", args}}).error(),
              "That action would exceed the approved download limit.");
    Json second = next_browser_work(store, *t.state->clock);
    ASSERT_EQ(second["kind"], "command");
    auto failed = report({{"job_id", id}, {"command_id", second["command"]["id"]}, {"status", "failed"}});
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["status"], "failed");
    EXPECT_EQ(download_count(read_browser_job(*failed)->commands), 1u);
}

TEST_F(BrowserJobsTest, TheTimeRunsFromCreationAndIsSeenByWhoeverLooks) {
    const std::string id = running_job({{"max_seconds", 60}});
    clock->advance(60'000);
    EXPECT_EQ(status(id)["status"], "running");
    clock->advance(1);
    const std::string before = file_text();
    EXPECT_EQ(queue(id, {{"idempotency_key", "k"}, {"action", "read"}}).error(), "The approved time limit expired.");
    Json job = status(id);
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["error"], browser_error("duration_limit", "The approved time limit expired.", false));
    EXPECT_EQ(job["updated_at"], k_start);  // the action's check leaves it
    EXPECT_NE(file_text(), before);

    const std::string other = running_job({{"max_seconds", 1}});
    clock->advance(1001);
    Json read = status(other);
    EXPECT_EQ(read["status"], "failed");
    EXPECT_EQ(read["updated_at"], clock->now_ms());
}

TEST_F(BrowserJobsTest, ThePollOffersApprovalsAndOneActionOfAJobAtATime) {
    EXPECT_EQ(next_browser_work(store, *t.state->clock), Json({{"kind", "idle"}}));
    const std::string older = Json::parse(*create(scope_with({})))["id"];
    const std::string newer = Json::parse(*create(scope_with({})))["id"];
    EXPECT_EQ(next_browser_work(store, *t.state->clock)["job"]["id"], older);
    ASSERT_TRUE(approve_browser_job(store, *t.state->clock, t.state->log(), older, true, "Pixel"));
    EXPECT_EQ(next_browser_work(store, *t.state->clock)["job"]["id"], newer);
    auto denied = approve_browser_job(store, *t.state->clock, t.state->log(), newer, "yes", "");
    EXPECT_EQ((*denied)["status"], "blocked");
    EXPECT_EQ((*denied)["error"]["code"], "approval_denied");
    EXPECT_EQ((*approve_browser_job(store, *t.state->clock, t.state->log(), newer, true, ""))["status"], "blocked");
    EXPECT_EQ(approve_browser_job(store, *t.state->clock, t.state->log(), "x", true, "").error(),
              "No browser job with that id.");
    EXPECT_EQ(t.lines("info"), (std::vector<std::string>{"Pixel approved the browser job: Download the March invoice",
                                                         "A device refused the browser job: Download the March invoice"}));

    ASSERT_TRUE(queue(older, {{"idempotency_key", "1"}, {"action", "read"}}));
    ASSERT_TRUE(queue(older, {{"idempotency_key", "2"}, {"action", "read"}}));
    clock->advance(5);
    Json work = next_browser_work(store, *t.state->clock);
    EXPECT_EQ(work["kind"], "command");
    EXPECT_EQ(work["command"]["idempotency_key"], "1");
    EXPECT_EQ(work["command"]["status"], "running");
    EXPECT_EQ(work["command"]["started_at"], k_start + 5);
    EXPECT_EQ(work["job"]["updated_at"], k_start + 5);
    clock->advance(10'000);
    EXPECT_EQ(next_browser_work(store, *t.state->clock)["kind"], "idle");  // the first still runs
}

TEST_F(BrowserJobsTest, AnActionRunningPast45SecondsBlocksItsJobAndIsNeverRepeated) {
    const std::string id = running_job();
    ASSERT_TRUE(queue(id, {{"idempotency_key", "1"}, {"action", "read"}}));
    ASSERT_TRUE(queue(id, {{"idempotency_key", "2"}, {"action", "read"}}));
    ASSERT_EQ(next_browser_work(store, *t.state->clock)["kind"], "command");
    clock->advance(45'000);
    EXPECT_EQ(next_browser_work(store, *t.state->clock)["kind"], "idle");
    EXPECT_EQ(status(id)["commands"][0]["status"], "running");
    clock->advance(1);
    EXPECT_EQ(next_browser_work(store, *t.state->clock)["kind"], "idle");
    Json job = status(id);
    EXPECT_EQ(job["status"], "blocked");
    EXPECT_EQ(job["error"]["outcome_uncertain"], true);
    EXPECT_EQ(job["commands"][0]["status"], "blocked");
    EXPECT_EQ(job["commands"][0]["error"], job["error"]);
    EXPECT_EQ(job["commands"][1]["status"], "pending");
}

TEST_F(BrowserJobsTest, CancelAndRevokeStopTheJobButNotTheRunningAction) {
    const std::string id = running_job();
    ASSERT_TRUE(queue(id, {{"idempotency_key", "1"}, {"action", "read"}}));
    ASSERT_TRUE(queue(id, {{"idempotency_key", "2"}, {"action", "read"}}));
    ASSERT_EQ(next_browser_work(store, *t.state->clock)["kind"], "command");
    Json revoked = Json::parse(*cancel_browser_job(store, *t.state->clock, id, true));
    EXPECT_EQ(revoked["status"], "blocked");
    EXPECT_EQ(revoked["cancel_requested"], true);
    EXPECT_EQ(revoked["permission_revoked"], true);
    EXPECT_EQ(revoked["error"]["code"], "permission_revoked");
    EXPECT_EQ(revoked["commands"][0]["status"], "running");
    EXPECT_EQ(revoked["commands"][1]["status"], "blocked");
    EXPECT_EQ(revoked["commands"][1]["error"], revoked["error"]);
    // A final job stays as it is.
    EXPECT_EQ(Json::parse(*cancel_browser_job(store, *t.state->clock, id, false)), revoked);
    EXPECT_EQ(cancel_browser_job(store, *t.state->clock, "", false).error(), "No browser job with that id.");
}

TEST_F(BrowserJobsTest, CompletionNeedsAPageAndNoUnfinishedAction) {
    const std::string id = running_job();
    auto action = queue(id, {{"idempotency_key", "1"}, {"action", "read"}});
    EXPECT_EQ(complete_browser_job(store, *t.state->clock, id, "done").error(), "A browser action is still unfinished.");
    Json work = next_browser_work(store, *t.state->clock);
    ASSERT_TRUE(report({{"job_id", id}, {"command_id", work["command"]["id"]}, {"status", "completed"}}));
    EXPECT_EQ(complete_browser_job(store, *t.state->clock, id, "done").error(),
              "The browser has not returned a page snapshot proving the result.");
    ASSERT_TRUE(report({{"job_id", id}, {"page", {{"title", "Invoice"}}}}));
    auto done = complete_browser_job(store, *t.state->clock, id, "Saved invoice.pdf");
    ASSERT_TRUE(done) << done.error();
    EXPECT_NE(done->find(R"("evidence":[{"kind":"summary","text":"Saved invoice.pdf","time":)"), std::string::npos);
    EXPECT_EQ(complete_browser_job(store, *t.state->clock, id, "again").error(), "That browser job is completed.");
}

TEST_F(BrowserJobsTest, ARefusedReportChangesNothingAndAFinalJobKeepsItsOutcome) {
    const std::string id = running_job();
    auto action = queue(id, {{"idempotency_key", "1"}, {"action", "read"}});
    const std::string command_id = next_browser_work(store, *t.state->clock)["command"]["id"];
    const Json before = status(id);
    struct Case {
        Json body;
        std::string error;
    } cases[] = {
        {{{"job_id", "x"}, {"page", 1}}, "No browser job with that id."},
        {{{"job_id", id}, {"command_id", "x"}, {"page", 1}}, "No browser action with that id."},
        {{{"job_id", id}, {"command_id", command_id}, {"status", "running"}, {"page", 1}, {"evidence", {1}}},
         "A browser action report must be completed, blocked or failed."},
    };
    for (const auto& c : cases) EXPECT_EQ(report(c.body).error(), c.error);
    EXPECT_EQ(status(id), before);

    Json evidence = Json::array();
    for (int i = 0; i < 100; ++i) evidence.push_back(i);
    auto reported = report({{"job_id", id}, {"evidence", evidence}, {"page", nullptr}});
    EXPECT_EQ((*reported)["evidence"].size(), 80u);
    EXPECT_EQ((*reported)["evidence"][0], 20);
    EXPECT_TRUE((*reported)["page"].is_null());

    ASSERT_TRUE(report({{"job_id", id}, {"command_id", command_id}, {"status", "completed"}, {"page", {{"t", 1}}}}));
    ASSERT_TRUE(complete_browser_job(store, *t.state->clock, id, ""));
    auto late = report({{"job_id", id}, {"command_id", command_id}, {"error", "late"}});
    ASSERT_TRUE(late);
    EXPECT_EQ((*late)["status"], "completed");
    EXPECT_TRUE((*late)["error"].is_null());
    EXPECT_EQ((*late)["commands"][0]["status"], "failed");  // no status means failed
}

TEST_F(BrowserJobsTest, UploadContentIsDroppedOnceTheActionIsOver) {
    const std::string id = running_job();
    const std::string content(1000, 'Q');
    auto upload = queue(id, {{"idempotency_key", "u"}, {"action", "upload"},
                             {"args", {{"file_name", "a.txt"}, {"mime", "text/plain"}, {"base64", content}}}});
    ASSERT_TRUE(upload);
    Json work = next_browser_work(store, *t.state->clock);
    EXPECT_EQ(work["command"]["args"]["base64"], content);
    ASSERT_TRUE(report({{"job_id", id}, {"command_id", work["command"]["id"]}, {"status", "completed"}}));
    EXPECT_EQ(file_text().find(content), std::string::npos);
    EXPECT_EQ(status(id)["commands"][0]["args"]["file_name"], "a.txt");

    std::string huge(k_action_args_bytes, 'Q');
    EXPECT_EQ(queue(id, {{"idempotency_key", "big"}, {"action", "upload"}, {"args", {{"base64", huge}}}}).error(),
              "That action's data is too large for a browser job (at most 32 MB).");
}

TEST_F(BrowserJobsTest, UploadsOfAJobThatEndedAreDroppedHoweverItEnded) {
    auto upload_args = [](const std::string& content) {
        return Json{{"file_name", "a.txt"}, {"base64", content}};
    };
    auto upload = [&](const std::string& id, const std::string& key, const std::string& content) {
        return queue(id, {{"idempotency_key", key}, {"action", "upload"}, {"args", upload_args(content)}});
    };
    // Ended by its time, with an upload still waiting.
    const std::string timed = running_job({{"max_seconds", 60}});
    ASSERT_TRUE(queue(timed, {{"idempotency_key", "read"}, {"action", "read"}}));
    const std::string late(5000, 'T');
    ASSERT_TRUE(upload(timed, "u", late));
    // Ended by a lost action, with an upload queued behind it.
    const std::string lost = running_job();
    ASSERT_TRUE(queue(lost, {{"idempotency_key", "click"}, {"action", "click"}}));
    const std::string behind(5000, 'L');
    ASSERT_TRUE(upload(lost, "u", behind));
    // Ended by a failed report of one action, the upload behind it waiting.
    const std::string failed = running_job();
    ASSERT_TRUE(queue(failed, {{"idempotency_key", "read"}, {"action", "read"}}));
    const std::string after_failure(5000, 'F');
    ASSERT_TRUE(upload(failed, "u", after_failure));

    // The extension takes the first action of each running job in turn.
    Json first = next_browser_work(store, *t.state->clock);
    ASSERT_EQ(first["kind"], "command");
    ASSERT_EQ(first["job"]["id"], timed);
    Json second = next_browser_work(store, *t.state->clock);
    ASSERT_EQ(second["job"]["id"], lost);
    Json third = next_browser_work(store, *t.state->clock);
    ASSERT_EQ(third["job"]["id"], failed);
    ASSERT_TRUE(report({{"job_id", failed}, {"command_id", third["command"]["id"]}, {"status", "failed"}}));
    ASSERT_TRUE(report({{"job_id", timed}, {"command_id", first["command"]["id"]}, {"status", "completed"}}));

    clock->advance(61'000);
    EXPECT_EQ(status(timed)["status"], "failed");
    EXPECT_EQ(next_browser_work(store, *t.state->clock)["kind"], "idle");
    EXPECT_EQ(status(lost)["status"], "blocked");
    EXPECT_EQ(status(failed)["status"], "failed");

    for (const std::string& id : {timed, lost, failed}) {
        const Json answer = status(id);
        for (const Json& command : answer["commands"]) {
            if (command["action"] == "upload") {
                EXPECT_EQ(command["args"]["base64"], "") << id;
            }
        }
    }
    const std::string text = file_text();
    for (const std::string& content : {late, behind, after_failure})
        EXPECT_EQ(text.find(content.substr(0, 100)), std::string::npos);
    EXPECT_TRUE(!std::filesystem::exists(browser_uploads_path(t.state->settings_path)) ||
                std::filesystem::is_empty(browser_uploads_path(t.state->settings_path)));
}

TEST_F(BrowserJobsTest, AWaitingUploadIsWrittenOnceBesideTheJobFile) {
    const std::string id = running_job();
    const std::string other = running_job();
    const std::string first(3 * 1024 * 1024, 'A');
    const std::string second(3 * 1024 * 1024, 'B');
    ASSERT_TRUE(queue(id, {{"idempotency_key", "1"}, {"action", "upload"}, {"args", {{"base64", first}}}}));
    ASSERT_TRUE(queue(other, {{"idempotency_key", "2"}, {"action", "upload"}, {"args", {{"base64", second}}}}));

    // The job file stays small; each content has a file of its own that
    // later changes don't write again.
    EXPECT_LT(file_text().size(), 64u * 1024);
    const auto uploads = browser_uploads_path(t.state->settings_path);
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(uploads)) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 2u);
    struct stat info {};
    ASSERT_EQ(::stat(kept[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    const auto inode = info.st_ino;
    ASSERT_TRUE(create(scope_with({})));
    ASSERT_TRUE(queue(id, {{"idempotency_key", "3"}, {"action", "read"}}));
    ASSERT_EQ(::stat(kept[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_ino, inode) << "not written again";
    EXPECT_EQ(status(id)["commands"][0]["args"], Json({{"base64", first}})) << "answers carry the content as before";

    // After a restart the extension gets the whole content.
    BrowserJobStore restarted(t.state->settings_path);
    Json work = next_browser_work(restarted, *t.state->clock);
    ASSERT_EQ(work["kind"], "command");
    EXPECT_EQ(work["command"]["args"], Json({{"base64", first}}));
    ASSERT_TRUE(report_browser_action(restarted, *t.state->clock,
                                      {{"job_id", id}, {"command_id", work["command"]["id"]}, {"status", "completed"}}));
    std::size_t left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(uploads)) left += entry.is_regular_file();
    EXPECT_EQ(left, 1u) << "the finished upload's file is gone";
}

TEST_F(BrowserJobsTest, AJobFileWithTheContentInsideStillReads) {
    // As earlier versions wrote it: the upload's content in its args.
    const std::string content(2000, 'C');
    Json job = Json::parse(*create(scope_with({})));
    job["status"] = "running";
    job["expires_at"] = k_start + 600'000;
    job["commands"] = Json::array({Json{{"id", "action-1-9"}, {"idempotency_key", "k"}, {"action", "upload"},
                                        {"args", {{"base64", content}, {"file_name", "x"}}}, {"created_at", k_start}}});
    std::ofstream(store.file()) << Json::array({job}).dump();
    // A name that points elsewhere is not followed.
    Json elsewhere = job;
    elsewhere["id"] = "browser-2";
    elsewhere["commands"][0]["id"] = "action-2-9";
    elsewhere["commands"][0]["args"] = {{"base64", ""}, {"base64_file", "../browser-jobs.json"}};
    std::ofstream(store.file()) << Json::array({job, elsewhere}).dump();

    BrowserJobStore earlier(t.state->settings_path);
    Json work = next_browser_work(earlier, *t.state->clock);
    ASSERT_EQ(work["kind"], "command");
    EXPECT_EQ(work["command"]["args"]["base64"], content);
    Json other = Json::parse(*browser_job_status(earlier, *t.state->clock, "browser-2"));
    EXPECT_EQ(other["commands"][0]["args"], Json({{"base64", ""}}));
    // Saved again, the content moved out of the job file.
    EXPECT_EQ(file_text().find(content), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(browser_uploads_path(t.state->settings_path) / "action-1-9.b64"));
}

TEST_F(BrowserJobsTest, TheStoreSurvivesARestartAndKeepsADamagedFileAside) {
    const std::string id = running_job();
    ASSERT_TRUE(queue(id, {{"idempotency_key", "1"}, {"action", "read"}}));
    struct stat info {};
    ASSERT_EQ(::stat(store.file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);

    BrowserJobStore restarted(t.state->settings_path);
    EXPECT_EQ(Json::parse(*browser_job_status(restarted, *t.state->clock, id))["status"], "running");
    EXPECT_EQ(restarted.new_id("browser", 7), "browser-7-1");
    EXPECT_EQ(restarted.new_id("action", 8), "action-8-2");

    std::ofstream(store.file()) << R"([{"id":"a","goal":"x","goal":"y"}])";
    BrowserJobStore damaged(t.state->settings_path);
    EXPECT_EQ(browser_job_status(damaged, *t.state->clock, id).error(), "No browser job with that id.");
    ASSERT_TRUE(create_browser_job(damaged, *t.state->clock, t.state->log(), {{"goal", "g"}, {"scope", scope_with({})}},
                                   k_phone_requester));
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(t.dir.path()))
        if (entry.path().filename().string().starts_with("browser-jobs.json.unreadable-")) {
            ++kept;
            EXPECT_EQ(read_file(entry.path()).value_or(""), R"([{"id":"a","goal":"x","goal":"y"}])");
        }
    EXPECT_EQ(kept, 1);
}

// On a disk that takes no more, every operation that changes a job answers
// the failure and leaves the jobs as the file holds them: a job made isn't
// there, an action neither queued nor handed out (it would run twice after
// a restart), an approval or a report not taken.
TEST_F(BrowserJobsTest, WhatCantBeSavedIsAnsweredAsAFailureAndNotMade) {
    const std::string id = running_job();
    ASSERT_TRUE(queue(id, {{"idempotency_key", "1"}, {"action", "read"}}));
    const std::string pending = Json::parse(*create(scope_with({})))["id"];
    const std::string before = file_text();
    const Json job_before = status(id);
    {
        test::FileSizeLimit full(before.size() / 2);
        auto made = create(scope_with({}), "Made on a full disk");
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().starts_with("Couldn't save the browser jobs: ")) << made.error();
        EXPECT_FALSE(queue(id, {{"idempotency_key", "2"}, {"action", "read"}}));
        EXPECT_FALSE(approve_browser_job(store, *t.state->clock, t.state->log(), pending, true, "Pixel"));
        EXPECT_FALSE(cancel_browser_job(store, *t.state->clock, pending, false));
        EXPECT_EQ(next_browser_work(store, *t.state->clock), Json({{"kind", "idle"}}));
    }
    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(status(id), job_before);
    EXPECT_EQ(status(pending)["status"], "pending");
    BrowserJobStore restarted(t.state->settings_path);
    const std::string restarted_text = Json::parse(*browser_job_status(restarted, *t.state->clock, id)).dump();
    EXPECT_EQ(restarted_text, job_before.dump());
    for (const auto& line : t.lines("in")) EXPECT_EQ(line.find("Made on a full disk"), std::string::npos) << line;

    Json work = next_browser_work(store, *t.state->clock);
    EXPECT_EQ(work["kind"], "command");
    EXPECT_EQ(work["command"]["idempotency_key"], "1");
    {
        test::FileSizeLimit full(file_text().size() / 2);
        EXPECT_FALSE(report({{"job_id", id}, {"command_id", work["command"]["id"]}, {"status", "completed"}}));
    }
    EXPECT_EQ(status(id)["commands"][0]["status"], "running");
}

// Whatever is found in the job file's place is kept aside at once, and the
// list starts afresh.
TEST_F(BrowserJobsTest, WhatIsNoJobFileIsKeptAsideWithoutWaiting) {
    for (test::Damage damage : test::k_every_damage) {
        SCOPED_TRACE(test::damage_name(damage));
        for (const auto& entry : std::filesystem::directory_iterator(t.dir.path()))
            if (entry.path().filename().string().starts_with("browser-jobs.json")) std::filesystem::remove_all(entry);
        test::damage_file(store.file(), damage, R"([{"id": "a"}])", R"([{"id": 1}])");
        BrowserJobStore found(t.state->settings_path);
        auto made = test::within_seconds(
            [&] {
                return create_browser_job(found, *t.state->clock, t.state->log(), {{"goal", "g"}, {"scope", scope_with({})}},
                                          k_phone_requester);
            },
            store.file());
        ASSERT_TRUE(made) << "the load waited";
        EXPECT_TRUE(*made);
        int kept = 0;
        for (const auto& entry : std::filesystem::directory_iterator(t.dir.path()))
            kept += entry.path().filename().string().starts_with("browser-jobs.json.unreadable-");
        EXPECT_EQ(kept, 1);
        EXPECT_EQ(read_browser_jobs(file_text()).value_or(std::vector<BrowserJob>{}).size(), 1u);
    }
}

TEST(BrowserTools, EachToolHandsBackItsOperationsTextOrFailure) {
    auto clock = std::make_shared<FakeClock>(k_start);
    test::TestState t(Settings{}, clock);
    BrowserJobStore store(t.state->settings_path);
    auto call = [&](std::string_view name, Json arguments) {
        for (const auto& tool : browser_tools())
            if (tool.name == name) return tool.run(store, *t.state->clock, t.state->log(), arguments);
        return Result<std::string>(fail("no tool"));
    };
    EXPECT_EQ(call("browser_start", nullptr).error(), "Give the browser job a clear goal.");
    auto started = call("browser_start", {{"goal", "g"}, {"scope", {{"sites", {"example.com"}}}}});
    ASSERT_TRUE(started);
    const std::string id = Json::parse(*started)["id"];
    EXPECT_EQ(Json::parse(*started)["requested_by"], "Orvel agent");
    EXPECT_EQ(call("browser_status", {{"job_id", 5}}).error(), "No browser job with that id.");
    EXPECT_EQ(*call("browser_status", {{"job_id", id}}), *browser_job_status(store, *t.state->clock, id));
    ASSERT_TRUE(approve_browser_job(store, *t.state->clock, t.state->log(), id, true, ""));
    auto first = call("browser_action", {{"job_id", id}, {"idempotency_key", "k"}, {"action", "read"}});
    auto second = call("browser_action", {{"job_id", id}, {"idempotency_key", "k"}, {"action", "read"}});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(Json::parse(*second)["duplicate"], true);
    EXPECT_EQ(call("browser_complete", {{"job_id", id}, {"summary", "s"}}).error(), "A browser action is still unfinished.");
    EXPECT_EQ(Json::parse(*call("browser_cancel", {{"job_id", id}}))["status"], "blocked");
    EXPECT_EQ(Json::parse(*call("browser_cancel", {{"job_id", id}}))["error"]["code"], "cancelled");

    Json catalogue = browser_tool_catalogue();
    ASSERT_EQ(catalogue.size(), browser_tools().size());
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        EXPECT_EQ(catalogue[i]["name"], browser_tools()[i].name);
        EXPECT_EQ(catalogue[i]["inputSchema"]["type"], "object");
    }
    EXPECT_EQ(catalogue[3]["inputSchema"]["required"], Json({"job_id", "summary"}));
    EXPECT_EQ(catalogue[0]["inputSchema"]["properties"]["scope"]["properties"]["sites"]["description"],
              "Exact hosts or wildcard subdomains, for example example.com and *.example.com.");
    EXPECT_EQ(catalogue[2]["inputSchema"]["properties"]["action"],
              Json({{"enum", {"read", "click", "type", "upload", "download", "navigate", "screenshot", "wait"}}}));
}

}  // namespace
}  // namespace orvel
