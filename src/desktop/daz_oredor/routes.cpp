/*
 * Runs the blocking work on the ChatGPT or Codex window as jobs on the blocking pool and turns
 * each outcome into an HTTP answer. run_job wraps the work's own result in a second one, so an
 * outer error means the job itself failed (500) and an inner one that the desktop work gave a
 * reason (503 or 409).
 */
#include "desktop/daz_oredor/routes.hpp"

#include "api/guard.hpp"
#include "app/activity_log.hpp"
#include "desktop/claude_desktop/window.hpp"
#include "desktop/daz_oredor/actions.hpp"
#include "desktop/job.hpp"
#include "desktop/window_hands.hpp"

namespace orvel {

Task<http::Reply> get_gpt_screen(DesktopDeps deps, http::Request) {
    // Starting Codex takes no GPT lock, and whatever it gave, the snapshot
    // says what the phone can do now.
    auto start = [driver = desktop::driver_of(deps)] { return desktop::start_codex_if_absent(driver); };
    auto started = co_await run_job(std::move(start));
    // True only when this request launched Codex: a window already open gives false and a failed
    // launch gives an error, so neither is logged.
    if (started && *started && **started) deps.log->info(std::string(desktop::k_codex_started));
    auto read = [driver = desktop::driver_of(deps), hands = deps.hands] {
        return desktop::gpt_snapshot(driver, *hands);
    };
    auto snapshot = co_await run_job(std::move(read));
    if (!snapshot) co_return error_response(*deps.log, 500, snapshot.error());
    if (!*snapshot) co_return error_response(*deps.log, 503, snapshot->error());
    co_return http::json_response(200, **snapshot);
}

Task<http::Reply> post_gpt_action(DesktopDeps deps, http::Request request) {
    auto act = [driver = desktop::driver_of(deps), hands = deps.hands, body = std::move(request.json)] {
        return desktop::gpt_action(driver, *hands, body);
    };
    auto done = co_await run_job(std::move(act));
    if (!done) co_return error_response(*deps.log, 500, done.error());
    if (!*done) co_return error_response(*deps.log, 409, done->error());
    co_return http::json_response(200, **done);
}

}  // namespace orvel
