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

Task<http::Reply> post_approvals_mcp(DesktopDeps deps, http::Request request) {
    auto answer = co_await serve_approvals_mcp(deps.clock, deps.log, deps.approvals, decode_lossy(request.body));
    co_return http::rpc_http_answer(std::move(answer), 204);
}

}  // namespace orvel
