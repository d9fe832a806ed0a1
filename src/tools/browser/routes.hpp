#pragma once
// The local API's browser-job routes: the phone's six (create, read, queue
// an action, complete, cancel, revoke) and the extension's three (poll,
// approve, report). All work on the one job store.

#include <memory>

#include "core/async.hpp"
#include "http/api.hpp"
#include "tools/deps.hpp"

namespace orvel {

// GET /v1/orvel/browser/jobs?id=…
Task<http::Reply> get_browser_jobs(ToolsDeps deps, http::Request request);
// POST /v1/orvel/browser/jobs {goal, acceptance, scope}
Task<http::Reply> post_browser_jobs(ToolsDeps deps, http::Request request);
// POST /v1/orvel/browser/jobs/action {job_id, idempotency_key, action, args, credit_cost}
Task<http::Reply> post_browser_jobs_action(ToolsDeps deps, http::Request request);
// POST /v1/orvel/browser/jobs/complete {job_id, summary}
Task<http::Reply> post_browser_jobs_complete(ToolsDeps deps, http::Request request);
// POST /v1/orvel/browser/jobs/cancel {job_id}
Task<http::Reply> post_browser_jobs_cancel(ToolsDeps deps, http::Request request);
// POST /v1/orvel/browser/jobs/revoke {job_id}
Task<http::Reply> post_browser_jobs_revoke(ToolsDeps deps, http::Request request);

// GET /v1/orvel/browser/extension/next
Task<http::Reply> get_browser_extension_next(ToolsDeps deps, http::Request request);
// POST /v1/orvel/browser/extension/approve {job_id, allow}
Task<http::Reply> post_browser_extension_approve(ToolsDeps deps, http::Request request);
// POST /v1/orvel/browser/extension/report {job_id, command_id, status, result, error, page, evidence}
Task<http::Reply> post_browser_extension_report(ToolsDeps deps, http::Request request);

}  // namespace orvel
