#include "desktop/daz_oredor/routes.hpp"

#include "api/guard.hpp"
#include "app/state.hpp"
#include "desktop/claude_desktop/window.hpp"
#include "desktop/daz_oredor/actions.hpp"
#include "desktop/job.hpp"

namespace orvel {

Task<http::Reply> get_gpt_screen(std::shared_ptr<AppState> state, http::Request) {
    // Starting Codex takes no GPT lock, and whatever it gave, the snapshot
    // says what the phone can do now.
    auto start = [driver = desktop::driver_of(*state)] { return desktop::start_codex_if_absent(driver); };
    auto started = co_await run_job(std::move(start));
    if (started && *started && **started) state->log().info(std::string(desktop::k_codex_started));
    auto read = [state] { return desktop::gpt_snapshot(*state); };
    auto snapshot = co_await run_job(std::move(read));
    if (!snapshot) co_return error_response(state->log(), 500, snapshot.error());
    if (!*snapshot) co_return error_response(state->log(), 503, snapshot->error());
    co_return http::json_response(200, **snapshot);
}

Task<http::Reply> post_gpt_action(std::shared_ptr<AppState> state, http::Request request) {
    auto act = [state, body = std::move(request.json)] { return desktop::gpt_action(*state, body); };
    auto done = co_await run_job(std::move(act));
    if (!done) co_return error_response(state->log(), 500, done.error());
    if (!*done) co_return error_response(state->log(), 409, done->error());
    co_return http::json_response(200, **done);
}

}  // namespace orvel
