#include "tools/browser/routes.hpp"

#include <functional>
#include <string>

#include "api/guard.hpp"
#include "app/state.hpp"
#include "core/json_io.hpp"
#include "tools/browser/jobs.hpp"

namespace orvel {
namespace {

using Operation = std::function<Result<std::string>()>;

// Runs one job operation on the blocking pool (it writes the store file
// under the store's lock) and answers its JSON, or its text with `status`.
Task<http::Reply> answer_operation(std::shared_ptr<AppState> state, Operation operation, int status) {
    auto result = co_await run_blocking(std::move(operation));
    if (!result) co_return error_response(state->log(), status, result.error());
    co_return http::json_response(200, Json::parse(*result));
}

// The phone's cancel and revoke differ only in the flag.
Task<http::Reply> cancel_route(std::shared_ptr<AppState> state, std::shared_ptr<BrowserJobStore> store,
                               http::Request request, bool revoke) {
    Operation cancel = [state, store, id = json_text_or(request.json, "job_id"), revoke] {
        return cancel_browser_job(*state, *store, id, revoke);
    };
    co_return co_await answer_operation(state, std::move(cancel), 404);
}

}  // namespace

Task<http::Reply> get_browser_jobs(std::shared_ptr<AppState> state, std::shared_ptr<BrowserJobStore> store,
                                   http::Request request) {
    auto id = request.query_values.find("id");
    Operation status = [state, store, id = id == request.query_values.end() ? std::string() : id->second] {
        return browser_job_status(*state, *store, id);
    };
    co_return co_await answer_operation(state, std::move(status), 404);
}

Task<http::Reply> post_browser_jobs(std::shared_ptr<AppState> state, std::shared_ptr<BrowserJobStore> store,
                                    http::Request request) {
    Operation create = [state, store, body = std::move(request.json)] {
        return create_browser_job(*state, *store, body, k_phone_requester);
    };
    co_return co_await answer_operation(state, std::move(create), 400);
}

Task<http::Reply> post_browser_jobs_action(std::shared_ptr<AppState> state, std::shared_ptr<BrowserJobStore> store,
                                           http::Request request) {
    Operation queue = [state, store, body = std::move(request.json)] {
        return queue_browser_action(*state, *store, json_text_or(body, "job_id"), body);
    };
    co_return co_await answer_operation(state, std::move(queue), 409);
}

Task<http::Reply> post_browser_jobs_complete(std::shared_ptr<AppState> state, std::shared_ptr<BrowserJobStore> store,
                                             http::Request request) {
    Operation complete = [state, store, body = std::move(request.json)] {
        return complete_browser_job(*state, *store, json_text_or(body, "job_id"), json_text_or(body, "summary"));
    };
    co_return co_await answer_operation(state, std::move(complete), 409);
}

Task<http::Reply> post_browser_jobs_cancel(std::shared_ptr<AppState> state, std::shared_ptr<BrowserJobStore> store,
                                           http::Request request) {
    co_return co_await cancel_route(std::move(state), std::move(store), std::move(request), false);
}

Task<http::Reply> post_browser_jobs_revoke(std::shared_ptr<AppState> state, std::shared_ptr<BrowserJobStore> store,
                                           http::Request request) {
    co_return co_await cancel_route(std::move(state), std::move(store), std::move(request), true);
}

Task<http::Reply> get_browser_extension_next(std::shared_ptr<AppState> state, std::shared_ptr<BrowserJobStore> store,
                                             http::Request) {
    auto poll = [state, store] { return next_browser_work(*state, *store); };
    auto work = co_await run_blocking(std::move(poll));
    co_return http::json_response(200, work);
}

Task<http::Reply> post_browser_extension_approve(std::shared_ptr<AppState> state,
                                                 std::shared_ptr<BrowserJobStore> store, http::Request request) {
    Json allow = request.json.is_object() && request.json.contains("allow") ? request.json["allow"] : Json();
    auto approve = [state, store, id = json_text_or(request.json, "job_id"), allow = std::move(allow),
                    device = device_headers(request.headers).name] {
        return approve_browser_job(*state, *store, id, allow, device);
    };
    auto job = co_await run_blocking(std::move(approve));
    if (!job) co_return error_response(state->log(), 404, job.error());
    co_return http::json_response(200, *job);
}

Task<http::Reply> post_browser_extension_report(std::shared_ptr<AppState> state,
                                                std::shared_ptr<BrowserJobStore> store, http::Request request) {
    auto report = [state, store, body = std::move(request.json)] { return report_browser_action(*state, *store, body); };
    auto job = co_await run_blocking(std::move(report));
    if (!job) co_return error_response(state->log(), 400, job.error());
    co_return http::json_response(200, *job);
}

}  // namespace orvel
