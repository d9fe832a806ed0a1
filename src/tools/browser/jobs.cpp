/*
 * Carries a browser job from request to end as a small state machine over the store's records:
 * pending until a person answers, running while actions are queued and handed out, then completed,
 * blocked or failed. Requesters append actions as pending, a poll turns at most one of them into
 * running, and the extension's report ends it and settles its credits. No timer runs here: expiry
 * and lost actions are noticed only when a call looks at the job. A change is made in memory under
 * a hold and then goes through the local save, which undoes it if writing fails. After a failed
 * save no pointer into the list may be used.
 */
#include "tools/browser/jobs.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "api/guard.hpp"
#include "app/activity_log.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "platform/unicode.hpp"
#include "tools/browser/site_scope.hpp"

namespace orvel {
namespace {

constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();
// A refused site is quoted back up to this many characters.
constexpr std::size_t k_shown_site_chars = 80;

// Stops at the largest value instead of wrapping: with a at the maximum and b = 1, a > max - 1
// holds and the maximum comes back. A wrapped sum would look small and let an action past the
// credit limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > k_u64_max - b ? k_u64_max : a + b; }

// Compact text on one line. The replace handler matters because dump throws on invalid UTF-8 by
// default, and goals, pages and results come from outside.
std::string answer_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json duration_limit_error() { return browser_error("duration_limit", "The approved time limit expired.", false); }

// Jobs and actions share these three end words, so is_final_job_status and the local save use this
// same test. A new end state has to be added here, or its uploads would be kept and the job would
// still count as open.
bool is_final_action_status(std::string_view status) {
    return status == "completed" || status == "blocked" || status == "failed";
}

// Marks a job whose approved time is up as failed; true when it did.
bool fail_when_expired(BrowserJob& job, std::int64_t now) {
    // The last millisecond still counts: with expires_at 61000 a job lives at 61000 and fails at
    // 61001. Only status and error are set here; saving is left to the caller.
    if (is_final_job_status(job.status) || now <= job.expires_at) return false;
    job.status = "failed";
    job.error = duration_limit_error();
    return true;
}

// An action that is over no longer needs the file an upload carried: keeping
// every upload ever made would grow the store without bound.
void end_action(BrowserCommand& command, std::string status) {
    // The status is set first because the test on the next line reads it.
    command.status = std::move(status);
    if (is_final_action_status(command.status)) drop_upload_content(command);
}

// Saves the store after a change. A job that has ended (by its time, a lost
// action, a failed report, a cancel) never carries out its pending actions:
// their uploads go with it, whichever way it ended. A failed save takes the
// change back, so that nothing is answered as done that the file doesn't
// hold; the jobs reached through `held` before are gone then.
Result<void> save(BrowserJobStore::Held& held) {
    // Goes over the whole list, not just the job that changed, so callers needn't say which job
    // ended. It must run before the write, or the file would keep contents that nothing will use.
    for (BrowserJob& job : held.jobs()) {
        if (!is_final_action_status(job.status)) continue;
        for (BrowserCommand& command : job.commands) drop_upload_content(command);
    }
    auto saved = held.save();
    if (!saved) held.revert();
    return saved;
}

// A missing key, a negative number, a fraction or text all give 0, so an action sent without a
// usable credit_cost is queued as costing nothing.
std::uint64_t whole_number_or_zero(const Json& arguments, std::string_view key) {
    if (!arguments.is_object()) return 0;
    auto found = arguments.find(key);
    if (found == arguments.end()) return 0;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return std::uint64_t(found->get<std::int64_t>());
    return 0;
}

std::string allowed_actions_text() {
    return fmt::format("Allowed browser actions are: {}.", fmt::join(k_browser_actions, ", "));
}

template <class T>
void sort_unique(std::vector<T>& list) {
    // std::unique drops only neighbouring repeats, so the sort has to come first.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The requested scope made whole: sites normalised, actions known, limits
// within bounds. A scope that can't be read at all counts as the default.
Result<JobScope> checked_scope(const Json& arguments) {
    // A scope that can be read replaces the default whole; the two aren't merged here.
    JobScope scope = default_job_scope();
    if (arguments.is_object() && arguments.contains("scope")) {
        if (auto read = read_job_scope(arguments["scope"])) scope = std::move(*read);
    }
    // A site the scope check would never match is refused here, so that
    // what the person approves is what gets checked. Blank entries are left out.
    std::vector<std::string> sites;
    for (const std::string& entry : scope.sites) {
        if (trim(entry).empty()) continue;
        auto site = normalize_site(entry);
        if (!site)
            return fail(fmt::format("A browser job can't visit \"{}\": give a full host name such as {}, or *.{} for "
                                    "a whole domain.",
                                    shorten(decode_lossy(trim(entry)), k_shown_site_chars), k_example_site,
                                    k_example_site));
        sites.push_back(std::move(*site));
    }
    // Repeats are removed before counting, so 21 entries of which two normalise to the same site
    // pass as 20.
    sort_unique(sites);
    if (sites.empty())
        return fail(fmt::format("Give at least one exact site (for example {}) for this browser job.", k_example_site));
    if (sites.size() > k_scope_sites) return fail("A browser job can cover at most 20 sites.");
    scope.sites = std::move(sites);
    // An empty list of actions asks for every known kind, not for none.
    if (scope.actions.empty()) scope.actions = k_browser_actions;
    // Rewrites each entry in place, trimmed and in lower case, because action_allowed later
    // compares exact text with an action that queue_browser_action folds the same way.
    for (std::string& action : scope.actions) {
        action = platform::lower_unicode(trim(action));
        if (std::find(k_browser_actions.begin(), k_browser_actions.end(), action) == k_browser_actions.end())
            return fail(allowed_actions_text());
    }
    sort_unique(scope.actions);
    if (scope.max_seconds < 1 || scope.max_seconds > k_max_job_seconds)
        return fail("max_seconds must be between 1 and 7200.");
    // Only the upper bound is checked: a limit of 0 is accepted, and then only actions that cost 0
    // can be queued.
    if (scope.max_credits > k_max_job_credits) return fail("max_credits is too large.");
    return scope;
}

// The checks a new action must pass once its job is found and it isn't a
// repeat; the time limit has been looked at already.
Result<void> action_allowed(const BrowserJob& job, std::string_view action, std::uint64_t cost, const Json& args) {
    const JobScope& scope = job.scope;
    if (std::find(scope.actions.begin(), scope.actions.end(), action) == scope.actions.end())
        return fail(fmt::format("The approved job does not allow {}.", action));
    // Credits of unfinished actions count as spent, so several queued together can't exceed the
    // limit. With a limit of 100, 60 used and 30 pending, held is 90 and left is 10: a cost of 10
    // passes and 11 is refused. The comparison before the subtraction keeps the unsigned result
    // from wrapping when held is above the limit.
    const std::uint64_t held = saturating_add(job.credits_used, pending_credits(job.commands));
    const std::uint64_t left = scope.max_credits > held ? scope.max_credits - held : 0;
    if (cost > left) return fail("That action would exceed the approved credit limit.");
    // A max_downloads of 0 means no limit on their number. With a limit of 2, two downloads that
    // are pending, running or completed refuse a third, while a failed one frees its place.
    if (action == "download" && scope.max_downloads != 0 && download_count(job.commands) >= scope.max_downloads)
        return fail("That action would exceed the approved download limit.");
    if (action == "navigate" && !url_in_scope(scope.sites, json_text_or(args, "url")))
        return fail("That navigation leaves the approved site scope.");
    // A download fetches from its own address, wherever the page is: it is
    // held to the sites the person approved just as a navigation is.
    if (action == "download" && !url_in_scope(scope.sites, json_text_or(args, "url")))
        return fail("That download is outside the approved site scope.");
    // Measures the arguments as the JSON text they serialise to, so an upload is counted at its
    // encoded size, together with keys and escapes.
    if (args.dump(-1, ' ', false, Json::error_handler_t::replace).size() > k_action_args_bytes)
        return fail("That action's data is too large for a browser job (at most 32 MB).");
    return {};
}

Json queued_answer(const BrowserJob& job, const BrowserCommand& command, bool duplicate) {
    return Json{{"command", browser_command_json(command)}, {"duplicate", duplicate}, {"job_id", job.id}};
}

}  // namespace

Json browser_error(std::string_view code, std::string_view message, bool outcome_uncertain) {
    return Json{{"code", code}, {"message", message}, {"outcome_uncertain", outcome_uncertain}};
}

bool is_final_job_status(std::string_view status) { return is_final_action_status(status); }

// These credits are a reservation: a completed report moves the cost to credits_used, and a failed
// or blocked action simply drops out of the sum.
std::uint64_t pending_credits(const std::vector<BrowserCommand>& commands) {
    std::uint64_t sum = 0;
    for (const BrowserCommand& c : commands)
        if (c.status == "pending" || c.status == "running") sum = saturating_add(sum, c.credit_cost);
    return sum;
}

std::uint64_t download_count(const std::vector<BrowserCommand>& commands) {
    return std::count_if(commands.begin(), commands.end(), [](const BrowserCommand& c) {
        return c.action == "download" && c.status != "failed" && c.status != "blocked";
    });
}

Result<std::string> create_browser_job(BrowserJobStore& store, Clock& clock, ActivityLog& log,
                                       const Json& arguments, std::string_view requested_by) {
    const std::string goal = trim(json_text_or(arguments, "goal"));
    if (goal.empty()) return fail("Give the browser job a clear goal.");
    if (goal.size() > k_goal_bytes) return fail("The browser job goal is too long.");
    auto scope = checked_scope(arguments);
    if (!scope) return tl::unexpected(scope.error());

    // One reading of the clock serves the id, both time stamps and the expiry, so they agree
    // exactly.
    const std::int64_t now = clock.now_ms();
    BrowserJob job = new_browser_job();
    job.id = store.new_id("browser", now);
    job.goal = goal;
    job.acceptance = trim(json_text_or(arguments, "acceptance"));
    job.requested_by = std::string(requested_by);
    job.scope = std::move(*scope);
    job.created_at = job.updated_at = now;
    const auto seconds = static_cast<std::int64_t>(job.scope.max_seconds);
    // Time runs from creation, so waiting for approval uses it up as well. checked_scope has
    // capped the seconds at 7200, which makes at most 7,200,000 ms.
    job.expires_at = now + seconds * 1000;
    // The answer is built now because the job is moved into the store below.
    std::string answer = answer_text(browser_job_json(job));
    {
        // The inner block ends the hold before the log is written, and a failed save returns
        // before anything is logged.
        auto held = store.hold();
        held.jobs().push_back(std::move(job));
        if (auto saved = save(held); !saved) return tl::unexpected(saved.error());
    }
    log.add("in", fmt::format("Browser job waiting for approval: {}", shorten(goal, 120)));
    return answer;
}

Result<std::string> browser_job_status(BrowserJobStore& store, Clock& clock, std::string_view id) {
    auto held = store.hold();
    BrowserJob* job = held.find(id);
    if (job == nullptr) return fail(std::string(k_no_such_job));
    const std::int64_t now = clock.now_ms();
    // Reading the status can itself change the job: an expiry is recorded here, and the file is
    // written only in that case.
    if (fail_when_expired(*job, now)) {
        job->updated_at = now;
        if (auto saved = save(held); !saved) return tl::unexpected(saved.error());
    }
    return answer_text(browser_job_json(*job));
}

Result<std::string> queue_browser_action(BrowserJobStore& store, Clock& clock, std::string_view id,
                                         const Json& arguments) {
    const std::string action = platform::lower_unicode(trim(json_text_or(arguments, "action")));
    const std::string key = trim(json_text_or(arguments, "idempotency_key"));
    if (key.empty() || key.size() > k_idempotency_key_bytes)
        return fail("Every browser action needs a stable idempotency_key.");
    const std::uint64_t cost = whole_number_or_zero(arguments, "credit_cost");

    auto held = store.hold();
    BrowserJob* job = held.find(id);
    if (job == nullptr) return fail(std::string(k_no_such_job));
    // A known key gets its first action back with duplicate true, whatever action or args came
    // this time. It is looked up before the status and time checks, so a retry still finds its
    // action after the job has ended. Keys are compared only within this job.
    for (const BrowserCommand& earlier : job->commands)
        if (earlier.idempotency_key == key) return answer_text(queued_answer(*job, earlier, true));
    if (job->status != "running")
        return fail(fmt::format("That browser job is {}. Check its status before sending an action.", job->status));
    if (job->cancel_requested || job->permission_revoked) return fail("That browser job no longer has permission.");
    const std::int64_t now = clock.now_ms();
    if (fail_when_expired(*job, now)) {
        // Expired whether or not that could be saved: the next look finds it again.
        (void)save(held);
        // Fixed text on purpose: if the save failed, the list was put back and `job` no longer
        // points at anything.
        return fail("The approved time limit expired.");
    }
    Json args = Json::object();
    if (arguments.is_object() && arguments.contains("args")) args = arguments["args"];
    if (auto allowed = action_allowed(*job, action, cost, args); !allowed) return tl::unexpected(allowed.error());

    BrowserCommand command = new_browser_command();
    // Called while the store's lock is held, so new_id must never take that lock itself: a
    // std::mutex can't be locked twice by one thread.
    command.id = store.new_id("action", now);
    command.idempotency_key = key;
    command.action = action;
    command.args = std::move(args);
    command.credit_cost = cost;
    command.created_at = command.updated_at = now;
    job->commands.push_back(std::move(command));
    job->updated_at = now;
    if (auto saved = save(held); !saved) return tl::unexpected(saved.error());
    // `job` is still valid here because only a failed save replaces the list, and the new action
    // is the last one since nobody else can append during the hold.
    return answer_text(queued_answer(*job, job->commands.back(), false));
}

Result<std::string> complete_browser_job(BrowserJobStore& store, Clock& clock, std::string_view id,
                                         std::string_view summary) {
    auto held = store.hold();
    BrowserJob* job = held.find(id);
    if (job == nullptr) return fail(std::string(k_no_such_job));
    if (job->status != "running") return fail(fmt::format("That browser job is {}.", job->status));
    const bool unfinished = std::any_of(job->commands.begin(), job->commands.end(), [](const BrowserCommand& c) {
        return c.status == "pending" || c.status == "running";
    });
    if (unfinished) return fail("A browser action is still unfinished.");
    // The page is filled only by report_browser_action, so a job can't be completed on the
    // requester's word before the extension has reported a page.
    if (job->page.is_null()) return fail("The browser has not returned a page snapshot proving the result.");
    job->status = "completed";
    job->updated_at = clock.now_ms();
    job->evidence.push_back(Json{{"kind", "summary"}, {"text", summary}, {"time", job->updated_at}});
    if (auto saved = save(held); !saved) return tl::unexpected(saved.error());
    return answer_text(browser_job_json(*job));
}

Result<std::string> cancel_browser_job(BrowserJobStore& store, Clock& clock, std::string_view id, bool revoke) {
    auto held = store.hold();
    BrowserJob* job = held.find(id);
    if (job == nullptr) return fail(std::string(k_no_such_job));
    // A job that is already over keeps its outcome and its flags, even when this call revokes; the
    // caller just gets the record as it stands.
    if (!is_final_job_status(job->status)) {
        job->status = "blocked";
        job->cancel_requested = true;
        if (revoke) job->permission_revoked = true;
        job->updated_at = clock.now_ms();
        job->error = revoke ? browser_error("permission_revoked", "Browser permission was revoked.", false)
                            : browser_error("cancelled", "Browser job was cancelled.", false);
        for (BrowserCommand& command : job->commands) {
            // Only actions not yet handed out are blocked. A running one may already be having its
            // effect, so it stays running and its report is still accepted later.
            if (command.status != "pending") continue;
            end_action(command, "blocked");
            command.error = job->error;
        }
    }
    if (auto saved = save(held); !saved) return tl::unexpected(saved.error());
    return answer_text(browser_job_json(*job));
}

// ---- The extension's side ----

namespace {

// A running action handed out longer ago than the extension could take:
// it is blocked with its job, and never handed out again (its effect may
// have happened).
bool block_lost_action(BrowserJob& job, std::int64_t now) {
    for (BrowserCommand& command : job.commands) {
        // Measured from the moment of handing out: an action started at 100000 is still awaited at
        // 145000 and lost at 145001.
        if (command.status != "running" || now - command.started_at <= k_action_lost_ms) continue;
        end_action(command, "blocked");
        command.updated_at = now;
        command.error = browser_error("outcome_uncertain",
                                      "The extension lost contact while this action was running. Inspect status "
                                      "before deciding whether to continue; it was not repeated.",
                                      true);
        job.status = "blocked";
        job.error = command.error;
        job.updated_at = now;
        // Stopping at the first is enough, since hand_out_action never starts an action while
        // another of the job runs.
        return true;
    }
    return false;
}

// The job's next action for the extension, marked running; none while one
// still runs (the extension carries out one action of a job at a time).
BrowserCommand* hand_out_action(BrowserJob& job, std::int64_t now) {
    // The whole list is searched for a running action before any is started. Actions are appended
    // as they are queued, so the loop after it picks the oldest pending one.
    for (const BrowserCommand& command : job.commands)
        if (command.status == "running") return nullptr;
    for (BrowserCommand& command : job.commands) {
        if (command.status != "pending") continue;
        command.status = "running";
        command.started_at = command.updated_at = now;
        job.updated_at = now;
        return &command;
    }
    return nullptr;
}

// Makes every check before the report changes anything, and sets `command` only when an action was
// found and its status is acceptable. An empty command_id passes with `command` left null: such a
// report brings only a page or evidence.
Result<void> report_refusal(BrowserJob* job, std::string_view command_id, const Json& body,
                            BrowserCommand** command) {
    if (job == nullptr) return fail(std::string(k_no_such_job));
    if (command_id.empty()) return {};
    auto found = std::find_if(job->commands.begin(), job->commands.end(),
                              [&](const BrowserCommand& c) { return c.id == command_id; });
    if (found == job->commands.end()) return fail("No browser action with that id.");
    // A report without a status counts as failed; report_browser_action must use the same default
    // when it reads the status again.
    const std::string status = json_text_or(body, "status", "failed");
    if (!is_final_action_status(status)) return fail("A browser action report must be completed, blocked or failed.");
    *command = &*found;
    return {};
}

// A missing key and an explicit null look the same to the caller.
Json body_value(const Json& body, std::string_view key) {
    if (!body.is_object()) return nullptr;
    auto found = body.find(key);
    return found == body.end() ? Json(nullptr) : *found;
}

}  // namespace

Json next_browser_work(BrowserJobStore& store, Clock& clock) {
    const Json idle{{"kind", "idle"}};
    auto held = store.hold();
    const std::int64_t now = clock.now_ms();
    bool changed = false;
    // Jobs are tried in creation order and the first with something to offer ends the poll. A
    // pending job is offered at each poll until it is answered or expires, ahead of newer ones; a
    // job whose action is still running yields nothing, and the search goes on.
    for (BrowserJob& job : held.jobs()) {
        if (is_final_job_status(job.status)) continue;
        if (job.cancel_requested || job.permission_revoked) {
            job.status = "blocked";
            job.error = browser_error("cancelled", "Browser job no longer has permission.", false);
            changed = true;
            continue;
        }
        if (fail_when_expired(job, now)) {
            changed = true;
            continue;
        }
        if (job.status == "pending") {
            // Nothing is handed out that the file doesn't hold: the next poll tries again.
            if (changed && !save(held)) return idle;
            return Json{{"job", browser_job_json(job)}, {"kind", "approval"}};
        }
        if (job.status != "running" || job.commands.empty()) continue;
        // Has to come before hand_out_action, which returns nothing while an action runs: a lost
        // action would otherwise hold its job up until the time limit.
        if (block_lost_action(job, now)) {
            changed = true;
            continue;
        }
        if (BrowserCommand* command = hand_out_action(job, now)) {
            // An action handed out runs once: one whose start can't be saved
            // would be handed out again after a restart.
            if (!save(held)) return idle;
            return Json{{"command", browser_command_json(*command)}, {"job", browser_job_json(job)}, {"kind", "command"}};
        }
    }
    // The result can be ignored: after a failed save the list is as before, and the next poll
    // finds the same expired or lost work again.
    if (changed) (void)save(held);
    return idle;
}

Result<Json> approve_browser_job(BrowserJobStore& store, Clock& clock, ActivityLog& log, std::string_view id,
                                 const Json& allow, std::string_view device) {
    // Anything but the JSON value true, such as the text "true" or the number 1, counts as a
    // refusal and blocks the job.
    const bool agreed = allow.is_boolean() && allow.get<bool>();
    std::string goal;
    Json answer;
    {
        auto held = store.hold();
        BrowserJob* job = held.find(id);
        if (job == nullptr) return fail(std::string(k_no_such_job));
        // Only the first answer counts; a later one gets the current record back without changing
        // it.
        if (job->status != "pending") return browser_job_json(*job);
        job->updated_at = clock.now_ms();
        if (agreed) {
            job->status = "running";
            job->approved_at = job->updated_at;
        } else {
            job->status = "blocked";
            job->error = browser_error("approval_denied", "The browser job was not approved.", false);
        }
        if (auto saved = save(held); !saved) return tl::unexpected(saved.error());
        // Copied during the hold because the log line is written after the lock is released, when
        // `job` may no longer be used.
        goal = job->goal;
        answer = browser_job_json(*job);
    }
    // The extension signs in with the phone's access code, so the log names
    // the device that answered.
    const std::string who = device.empty() ? std::string(k_unnamed_device) : without_controls(device);
    log.info(fmt::format("{} {} the browser job: {}", who, agreed ? "approved" : "refused", shorten(goal, 120)));
    return answer;
}

Result<Json> report_browser_action(BrowserJobStore& store, Clock& clock, const Json& body) {
    auto held = store.hold();
    BrowserJob* job = held.find(json_text_or(body, "job_id"));
    const std::string command_id = json_text_or(body, "command_id");
    BrowserCommand* command = nullptr;
    if (auto refused = report_refusal(job, command_id, body, &command); !refused)
        return tl::unexpected(refused.error());

    const std::int64_t now = clock.now_ms();
    // A report without a page leaves the last snapshot in place.
    if (Json page = body_value(body, "page"); !page.is_null()) job->page = std::move(page);
    if (Json evidence = body_value(body, "evidence"); evidence.is_array()) {
        for (Json& item : evidence) job->evidence.push_back(std::move(item));
        // Keeps the newest entries: 75 kept and 10 new make 85, so the 5 oldest go.
        if (job->evidence.size() > k_evidence_kept)
            job->evidence.erase(job->evidence.begin(), job->evidence.end() - k_evidence_kept);
    }
    if (command != nullptr) {
        const std::string status = json_text_or(body, "status", "failed");
        // Must run before end_action overwrites the old status: a repeated completed report then
        // finds the action completed and isn't charged again. An action blocked as lost that turns
        // out completed is charged here.
        if (command->status != "completed" && status == "completed")
            job->credits_used = saturating_add(job->credits_used, command->credit_cost);
        end_action(*command, status);
        command->updated_at = now;
        command->result = body_value(body, "result");
        command->error = body_value(body, "error");
        // A job that is over stays as it ended: a late report is kept with
        // its action but doesn't reopen or rewrite the job's outcome.
        if ((status == "failed" || status == "blocked") && !is_final_job_status(job->status)) {
            job->status = status;
            job->error = command->error;
        }
    }
    job->updated_at = now;
    if (auto saved = save(held); !saved) return tl::unexpected(saved.error());
    return browser_job_json(*job);
}

}  // namespace orvel
