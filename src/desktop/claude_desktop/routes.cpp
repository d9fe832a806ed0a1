#include "desktop/claude_desktop/routes.hpp"

#include "api/guard.hpp"
#include "app/state.hpp"
#include "desktop/claude_desktop/window.hpp"

namespace orvel {

Task<http::Reply> post_claude_start(std::shared_ptr<AppState> state, http::Request request) {
    auto refused = co_await check_access(state, std::move(request.headers), std::string(labels::claude_desktop));
    if (refused) co_return std::move(*refused);
    state->log().info("Phone asked to start Claude Desktop");
    // Starting needs no Claude lock: it only finds or opens the window.
    auto start = [driver = desktop::driver_of(*state)] {
        return desktop::ensure_claude_window(driver, desktop::StartClaude::yes);
    };
    auto window = co_await run_blocking(std::move(start));
    if (!window) co_return error_response(*state, 503, window.error());
    co_return http::json_response(200, nlohmann::json{{"started", true}});
}

}  // namespace orvel
