#pragma once
// What requesters do with browser jobs (create, read, queue an action,
// complete, cancel or revoke) and what the extension does (poll for work,
// approve, report), with the limits the person approved: sites, kinds of
// action, time, credits and downloads. Every operation holds the store's lock
// from loading to saving.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_io.hpp"
#include "core/result.hpp"
#include "tools/browser/job_records.hpp"
#include "tools/browser/job_store.hpp"

namespace orvel {

class ActivityLog;
class Clock;

inline constexpr std::string_view k_agent_requester = "Orvel agent";
inline constexpr std::string_view k_phone_requester = "Orvel Mobile";
inline constexpr std::string_view k_no_such_job = "No browser job with that id.";
// The host the requester is shown as an example of an exact site.
inline constexpr std::string_view k_example_site = "example.com";

inline constexpr std::size_t k_goal_bytes = 2000;
inline constexpr std::size_t k_idempotency_key_bytes = 160;
inline constexpr std::size_t k_scope_sites = 20;
inline constexpr std::uint64_t k_max_job_seconds = 7200;
inline constexpr std::uint64_t k_max_job_credits = 10000;
inline constexpr std::size_t k_evidence_kept = 80;
// An action handed to the extension that hasn't been reported after this
// long is taken as lost: it is blocked, never handed out again.
inline constexpr std::int64_t k_action_lost_ms = 45'000;
// An action's data (an upload carries its file) is kept in the store file
// until the action is over; one action's data stays below this.
inline constexpr std::size_t k_action_args_bytes = 32 * 1024 * 1024;

// {code, message, outcome_uncertain}.
Json browser_error(std::string_view code, std::string_view message, bool outcome_uncertain);

bool is_final_job_status(std::string_view status);
// Credits held by the job's pending and running actions.
std::uint64_t pending_credits(const std::vector<BrowserCommand>& commands);
// Download actions that count against the limit: all but failed and blocked.
std::uint64_t download_count(const std::vector<BrowserCommand>& commands);

// Each success is compact JSON text with sorted keys; each failure the text
// the requester is shown.
Result<std::string> create_browser_job(BrowserJobStore& store, Clock& clock, ActivityLog& log,
                                       const Json& arguments, std::string_view requested_by);
Result<std::string> browser_job_status(BrowserJobStore& store, Clock& clock, std::string_view id);
// {command, duplicate, job_id}.
Result<std::string> queue_browser_action(BrowserJobStore& store, Clock& clock, std::string_view id,
                                         const Json& arguments);
Result<std::string> complete_browser_job(BrowserJobStore& store, Clock& clock, std::string_view id,
                                         std::string_view summary);
Result<std::string> cancel_browser_job(BrowserJobStore& store, Clock& clock, std::string_view id, bool revoke);

// The extension's poll: {kind "idle"}, {job, kind "approval"} or {command,
// job, kind "command"} (the action already marked running).
Json next_browser_work(BrowserJobStore& store, Clock& clock);
// The person's answer to a pending job, given in the browser of `device`
// (the name the caller sent). Only `allow` true agrees.
Result<Json> approve_browser_job(BrowserJobStore& store, Clock& clock, ActivityLog& log, std::string_view id,
                                 const Json& allow, std::string_view device);
// The extension's report {job_id, command_id, status, result, error, page,
// evidence}; a refused report changes nothing.
Result<Json> report_browser_action(BrowserJobStore& store, Clock& clock, const Json& body);

}  // namespace orvel
