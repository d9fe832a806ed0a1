#include "desktop/approvals_routes.hpp"

#include <string_view>

#include "core/json_io.hpp"
#include "core/text.hpp"
#include "http/json_rpc.hpp"
#include "http/local_caller.hpp"
#include "api/guard.hpp"
#include "desktop/approvals.hpp"

namespace orvel {

namespace {

constexpr std::string_view k_approvals_label = "Approvals";

}  // namespace

Task<http::Reply> get_approvals(DesktopDeps deps, http::Request) {
    co_return http::json_response(200, deps.approvals->waiting());
}

Task<http::Reply> post_approvals_answer(DesktopDeps deps, http::Request request) {
    std::string id = json_text_or(request.json, "id");
    // Only a real true allows: "true" as text, 1 or a missing key deny.
    bool allow = request.json.is_object() && request.json.value("allow", nlohmann::json()) == nlohmann::json(true);
    bool answered = deps.approvals->answer(id, allow);
    co_return http::json_response(200, {{"answered", answered}});
}

namespace {

// Writes the answer to a question once the person gave it. When the agent
// hangs up first, the server cancels the wait, and the question leaves the
// list as its holder goes.
Task<void> answer_when_decided(std::shared_ptr<AskedApproval> asked, std::shared_ptr<http::StreamSink> sink) {
    std::string answer = co_await asked->answer();
    co_await sink->write(std::move(answer));
}

}  // namespace

Task<http::Reply> post_approvals_mcp(DesktopDeps deps, http::Request request) {
    ApprovalsStep step = co_await take_approvals_message(deps.clock, deps.log, deps.approvals, decode_lossy(request.body));
    if (!step.asked) co_return http::rpc_http_answer(std::move(step.reply), 204);
    // The answer may be half an hour away: it goes out as a stream, whose
    // connection the server watches all the while, so that an agent that
    // hangs up takes its question off the phone's list (and out of the cap)
    // at once.
    http::Streamed answer;
    answer.headers.set("content-type", "application/json");
    answer.producer = [asked = std::move(step.asked)](std::shared_ptr<http::StreamSink> sink) {
        return answer_when_decided(asked, std::move(sink));
    };
    co_return answer;
}

}  // namespace orvel
