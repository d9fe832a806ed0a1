/*
 * Turns each HTTP request about browser jobs into one call on the shared job store, made on the
 * blocking pool while the coroutine waits. The phone's handlers wrap that call in an Operation and
 * leave the reply to answer_operation; the extension's handlers await their call themselves, since
 * its result goes to json_response without being parsed. Handlers take their arguments by value,
 * which keeps them alive in the coroutine frame across co_await.
 */
#include "tools/browser/routes.hpp"

#include <functional>
#include <string>

#include "api/guard.hpp"
#include "app/activity_log.hpp"
#include "core/clock.hpp"
#include "core/json_io.hpp"
#include "tools/browser/jobs.hpp"

namespace orvel {
namespace {

using Operation = std::function<Result<std::string>()>;

// Runs one job operation on the blocking pool (it writes the store file
// under the store's lock) and answers its JSON, or its text with `status`.
Task<http::Reply> answer_operation(std::shared_ptr<ActivityLog> log, Operation operation, int status) {
    auto result = co_await run_blocking(std::move(operation));
    if (!result) co_return error_response(*log, status, result.error());
    // The operation's text is already serialised JSON; parsing it makes the reply body that value
    // itself rather than one quoted string.
    co_return http::json_response(200, Json::parse(*result));
}

// The phone's cancel and revoke differ only in the flag.
Task<http::Reply> cancel_route(ToolsDeps deps, http::Request request, bool revoke) {
    // The id is copied out of the request here, so the operation holds what it needs by value when
    // it runs on the pool.
    Operation cancel = [store = deps.jobs, clock = deps.clock, id = json_text_or(request.json, "job_id"), revoke] {
        return cancel_browser_job(*store, *clock, id, revoke);
    };
    co_return co_await answer_operation(deps.log, std::move(cancel), 404);
}

}  // namespace

Task<http::Reply> get_browser_jobs(ToolsDeps deps, http::Request request) {
    auto id = request.query_values.find("id");
    // In the capture list the right-hand id is still the iterator, and the text it points to is
    // copied. A request without an id passes empty text on, and an error from browser_job_status
    // becomes 404.
    Operation status = [store = deps.jobs, clock = deps.clock,
                        id = id == request.query_values.end() ? std::string() : id->second] {
        return browser_job_status(*store, *clock, id);
    };
    co_return co_await answer_operation(deps.log, std::move(status), 404);
}

Task<http::Reply> post_browser_jobs(ToolsDeps deps, http::Request request) {
    // The requester is the fixed k_phone_requester; it is not read from the body here.
    Operation create = [store = deps.jobs, clock = deps.clock, log = deps.log, body = std::move(request.json)] {
        return create_browser_job(*store, *clock, *log, body, k_phone_requester);
    };
    co_return co_await answer_operation(deps.log, std::move(create), 400);
}

Task<http::Reply> post_browser_jobs_action(ToolsDeps deps, http::Request request) {
    Operation queue = [store = deps.jobs, clock = deps.clock, body = std::move(request.json)] {
        // The job_id has to come from body, because request.json was moved from when the lambda
        // was built.
        return queue_browser_action(*store, *clock, json_text_or(body, "job_id"), body);
    };
    // Each refusal is answered 409 whatever its reason; the error text is what tells them apart.
    co_return co_await answer_operation(deps.log, std::move(queue), 409);
}

Task<http::Reply> post_browser_jobs_complete(ToolsDeps deps, http::Request request) {
    Operation complete = [store = deps.jobs, clock = deps.clock, body = std::move(request.json)] {
        return complete_browser_job(*store, *clock, json_text_or(body, "job_id"), json_text_or(body, "summary"));
    };
    co_return co_await answer_operation(deps.log, std::move(complete), 409);
}

Task<http::Reply> post_browser_jobs_cancel(ToolsDeps deps, http::Request request) {
    co_return co_await cancel_route(std::move(deps), std::move(request), false);
}

Task<http::Reply> post_browser_jobs_revoke(ToolsDeps deps, http::Request request) {
    co_return co_await cancel_route(std::move(deps), std::move(request), true);
}

Task<http::Reply> get_browser_extension_next(ToolsDeps deps, http::Request) {
    // There is no error branch: the poll is answered 200 with whatever next_browser_work returns.
    auto poll = [store = deps.jobs, clock = deps.clock] { return next_browser_work(*store, *clock); };
    auto work = co_await run_blocking(std::move(poll));
    co_return http::json_response(200, work);
}

Task<http::Reply> post_browser_extension_approve(ToolsDeps deps, http::Request request) {
    // A body that is no object, or has no "allow", gives a null Json, which approve_browser_job
    // can tell from an explicit false.
    Json allow = request.json.is_object() && request.json.contains("allow") ? request.json["allow"] : Json();
    // The device name is taken from the request headers, not from the body.
    auto approve = [store = deps.jobs, clock = deps.clock, log = deps.log, id = json_text_or(request.json, "job_id"),
                    allow = std::move(allow), device = device_headers(request.headers).name] {
        return approve_browser_job(*store, *clock, *log, id, allow, device);
    };
    auto job = co_await run_blocking(std::move(approve));
    if (!job) co_return error_response(*deps.log, 404, job.error());
    co_return http::json_response(200, *job);
}

Task<http::Reply> post_browser_extension_report(ToolsDeps deps, http::Request request) {
    auto report = [store = deps.jobs, clock = deps.clock, body = std::move(request.json)] {
        return report_browser_action(*store, *clock, body);
    };
    auto job = co_await run_blocking(std::move(report));
    if (!job) co_return error_response(*deps.log, 400, job.error());
    co_return http::json_response(200, *job);
}

}  // namespace orvel
