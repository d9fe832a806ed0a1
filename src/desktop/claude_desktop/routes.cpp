/*
 * Turns the phone's requests into jobs on Claude Desktop's window and turns their results into
 * JSON replies. A handler reads the body's fields first, then builds a lambda with its own copies
 * of the driver and the other handles, and waits for it through `run_job` or `run_blocking`. New
 * chat, stop, answer and rename share `desktop_action` for their replies, while the reading routes
 * map failures themselves. Cancelling does no window work: it only leaves a record in
 * `deps.claude` for a later delivery to find.
 */
#include "desktop/claude_desktop/routes.hpp"

#include <map>

#include <fmt/format.h>

#include "api/guard.hpp"
#include "app/activity_log.hpp"
#include "app/settings_store.hpp"
#include "core/clock.hpp"
#include "core/json_io.hpp"
#include "core/text.hpp"
#include "desktop/claude_desktop/controls.hpp"
#include "desktop/claude_desktop/window.hpp"
#include "desktop/job.hpp"

namespace orvel {
namespace {

using nlohmann::json;

// A text field of the body; anything but a JSON string reads as empty.
std::string text_field(const json& body, std::string_view key) { return decode_lossy(json_text_or(body, key)); }

// The answer of a desktop action: `done` on success, 502 "Claude Desktop: …"
// for its error, 500 for a job that ended abnormally.
template <class F>
Task<http::Reply> desktop_action(std::shared_ptr<ActivityLog> log, F job, json done) {
    // The result has two layers: the outer one says whether the job ran to its end, the inner one
    // is the job's own result. The outer must be tested first, because there is no inner result to
    // look at when it failed.
    auto outcome = co_await run_job(std::move(job));
    if (!outcome) co_return error_response(*log, 500, outcome.error());
    if (!*outcome) co_return error_response(*log, 502, fmt::format("Claude Desktop: {}", outcome->error()));
    co_return http::json_response(200, done);
}

}  // namespace

Task<http::Reply> post_claude_start(DesktopDeps deps, http::Request) {
    deps.log->info("Phone asked to start Claude Desktop");
    // Starting needs no Claude lock: it only finds or opens the window.
    auto start = [driver = desktop::driver_of(deps)] {
        return desktop::ensure_claude_window(driver, desktop::StartClaude::yes);
    };
    auto window = co_await run_blocking(std::move(start));
    // `run_blocking` hands back the lambda's own result without the extra layer of `run_job`, so
    // one test is enough here.
    if (!window) co_return error_response(*deps.log, 503, window.error());
    co_return http::json_response(200, json{{"started", true}});
}

json claude_chat_entries(const std::vector<ClaudeSession>& sessions,
                         const std::vector<desktop::SidebarChat>& sidebar) {
    json chats = json::array();
    // Without sessions the sidebar is the only source, so its order is kept, `lastActivity` is 0
    // and no `id` is sent.
    if (sessions.empty()) {
        for (const auto& chat : sidebar)
            chats.push_back({{"lastActivity", 0}, {"status", chat.status}, {"title", chat.title}});
        return chats;
    }
    // The sidebar gives no session id, so the title is the only link between the two lists. Two
    // sessions both titled "Notes" get the same status, that of the last "Notes" in the sidebar.
    std::map<std::string, std::string> status_of;
    for (const auto& chat : sidebar) status_of[chat.title] = chat.status;  // the later one wins
    // The sessions decide which chats are listed and in what order. A chat that only the sidebar
    // shows is left out, and a session the sidebar doesn't show gets an empty status.
    for (const auto& s : sessions) {
        auto status = status_of.find(s.title);
        chats.push_back({{"id", s.cli_session_id},
                         {"lastActivity", s.last_activity_at},
                         {"status", status == status_of.end() ? "" : status->second},
                         {"title", s.title}});
    }
    return chats;
}

Task<http::Reply> get_claude_chats(DesktopDeps deps, http::Request) {
    // Answered before the index or the window is touched.
    if (!deps.settings->snapshot().use_claude_desktop)
        co_return error_response(*deps.log, 403, "Claude Desktop is switched off in Orvel Desktop.");
    auto read_index = [account = deps.settings->saved_claude_account()] {
        return list_claude_sessions(account);
    };
    auto sessions = co_await run_blocking(std::move(read_index));
    auto read_sidebar = [driver = desktop::driver_of(deps)] { return desktop::claude_chat_list(driver); };
    auto sidebar = co_await run_blocking(std::move(read_sidebar));
    // The sidebar only adds statuses when the index has sessions, so its failure matters only when
    // there are none. With five sessions and no window, the phone still gets five chats, each with
    // an empty status.
    if (!sidebar && sessions.empty()) co_return error_response(*deps.log, 503, sidebar.error());
    json chats = claude_chat_entries(sessions, sidebar.value_or(std::vector<desktop::SidebarChat>{}));
    if (!sessions.empty()) deps.log->info(fmt::format("Phone opened Zerezi Rideri ({} chats)", chats.size()));
    co_return http::json_response(200, json{{"chats", std::move(chats)}});
}

Task<http::Reply> get_claude_usage(DesktopDeps deps, http::Request) {
    auto read = [driver = desktop::driver_of(deps), memory = deps.claude] {
        return desktop::claude_usage_label(driver, memory->usage);
    };
    auto label = co_await run_job(std::move(read));
    // Folds the job's own error into the outer result, so one branch answers 503 for both kinds of
    // failure and `**label` below is reached only when both layers hold a value.
    if (label && !*label) label = tl::unexpected(label->error());
    if (!label) co_return error_response(*deps.log, 503, label.error());
    co_return http::json_response(200, json{{"label", **label}});
}

Task<http::Reply> get_claude_asking(DesktopDeps deps, http::Request) {
    auto read = [driver = desktop::driver_of(deps)] { return desktop::claude_asking(driver); };
    // The tests below run from the outer layer inwards, since each one reads through the layer
    // tested before it. A failure is answered with 200 and no choices, not with an error.
    auto asking = co_await run_job(std::move(read));
    // Nothing asked and nothing readable look the same to the phone.
    if (!asking || !*asking || (*asking)->choices.empty())
        co_return http::json_response(200, json{{"choices", json::array()}});
    co_return http::json_response(200, json{{"choices", (*asking)->choices}, {"question", (*asking)->question}});
}

Task<http::Reply> post_claude_new(DesktopDeps deps, http::Request request) {
    json body = std::move(request.json);
    std::string text = text_field(body, "text");
    // Trimming serves the test only; the job gets the text with its white space as sent.
    if (trim(text).empty()) co_return error_response(*deps.log, 400, "There was nothing to hand over.");
    auto job = [driver = desktop::driver_of(deps), settings = deps.settings, log = deps.log, text] {
        return desktop::start_claude_chat(driver, *settings, *log, text);
    };
    json done = {{"started", true}};
    co_return co_await desktop_action(deps.log, std::move(job), std::move(done));
}

Task<http::Reply> post_claude_stop(DesktopDeps deps, http::Request request) {
    json body = std::move(request.json);
    // The `chat` field is read while the lambda is being built, so the job doesn't depend on
    // `body`. A missing `chat` reaches `stop_claude` as empty text.
    auto job = [driver = desktop::driver_of(deps), hands = deps.hands, log = deps.log,
                chat = text_field(body, "chat")] {
        return desktop::stop_claude(driver, *hands, *log, chat);
    };
    json done = {{"stopped", true}};
    co_return co_await desktop_action(deps.log, std::move(job), std::move(done));
}

Task<http::Reply> post_claude_answer(DesktopDeps deps, http::Request request) {
    json body = std::move(request.json);
    std::string choice = text_field(body, "choice");
    // Only `choice` is required here; an empty `chat` is passed on to `press_claude_choice` as it
    // is.
    if (trim(choice).empty()) co_return error_response(*deps.log, 400, "Nothing to press.");
    auto job = [driver = desktop::driver_of(deps), log = deps.log, chat = text_field(body, "chat"), choice] {
        return desktop::press_claude_choice(driver, *log, chat, choice);
    };
    json done = {{"pressed", true}};
    co_return co_await desktop_action(deps.log, std::move(job), std::move(done));
}

Task<http::Reply> post_claude_rename(DesktopDeps deps, http::Request request) {
    json body = std::move(request.json);
    // The name isn't checked here. `rename_claude_chat` refuses a blank one, and that error comes
    // back as a 502.
    auto job = [driver = desktop::driver_of(deps), hands = deps.hands, log = deps.log, chat = text_field(body, "chat"),
                name = text_field(body, "name")] {
        return desktop::rename_chat_for_phone(driver, *hands, *log, chat, name);
    };
    json done = {{"renamed", true}};
    co_return co_await desktop_action(deps.log, std::move(job), std::move(done));
}

Task<http::Reply> post_claude_cancel(DesktopDeps deps, http::Request request) {
    json body = std::move(request.json);
    // The recorded text waits for a `take` with a matching message. The reply says cancelled
    // whether or not such a message ever comes.
    deps.claude->called_back.record(text_field(body, "text"), deps.clock->steady_ms());
    deps.log->info("A message was called back from the phone");
    co_return http::json_response(200, json{{"cancelled", true}});
}

}  // namespace orvel
