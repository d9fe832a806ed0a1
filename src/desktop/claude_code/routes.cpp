/*
 * Answers the phone's requests about Claude Code: listing chats, sending a message, and browsing
 * and choosing a folder. The three handlers that list or send pack their inputs into a lambda,
 * hand it to run_job and turn its result into a JSON reply. post_cli_folder instead checks and
 * commits the setting in the coroutine itself. The folder it saves is the one get_cli_folders
 * later passes on as the chosen one.
 */
#include "desktop/claude_code/routes.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/json_io.hpp"
#include "core/text.hpp"
#include "api/guard.hpp"
#include "app/activity_log.hpp"
#include "app/settings_store.hpp"
#include "desktop/claude_code/folders.hpp"
#include "desktop/claude_code/replies.hpp"
#include "desktop/claude_code/sessions.hpp"
#include "desktop/job.hpp"

namespace orvel {
namespace {


bool is_existing_folder(const std::string& path) {
    // With the error code overload, a path that can't be examined counts as no folder instead of
    // throwing.
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

}  // namespace

Task<http::Reply> get_cli_chats(DesktopDeps deps, http::Request) {
    std::int64_t now = deps.clock->now_ms();
    // The time is captured before the job starts, so the whole list is judged against one moment.
    auto list = [now] { return cli_chat_list(now); };
    auto chats = co_await run_job(std::move(list));
    if (!chats)
        co_return error_response(*deps.log, 500, fmt::format("Couldn't read the Claude Code chats: {}", chats.error()));
    co_return http::json_response(200, *chats);
}

Task<http::Reply> post_cli_send(DesktopDeps deps, http::Request request) {
    Json body = std::move(request.json);
    std::string text = json_text_or(body, "text");
    // Only the check trims: a text of mere spaces is answered 400, while "  hi " goes on with its
    // spaces.
    if (trim(decode_lossy(text)).empty()) co_return error_response(*deps.log, 400, "There was no message to send.");
    auto send = [deps, id = json_text_or(body, "id"), folder = json_text_or(body, "folder"), text] {
        return send_cli_message(*deps.settings, *deps.log, *deps.cli_launches, id, folder, text);
    };
    auto sent = co_await run_job(std::move(send));
    if (!sent) co_return error_response(*deps.log, 500, fmt::format("Couldn't send that: {}", sent.error()));
    // Two results are nested here: the outer one fails when the job itself did (500), the inner
    // one carries a refused send and its text (400).
    if (!*sent) co_return error_response(*deps.log, 400, sent->error());
    co_return http::json_response(200, Json{{"delivered", true}});
}

Task<http::Reply> get_cli_folders(DesktopDeps deps, http::Request request) {
    // The saved folder is read before the job, so a change made during the listing doesn't show in
    // this answer.
    auto list = [path = query_text(request, "path"), chosen = deps.settings->snapshot().claude_cli_dir] {
        return cli_folder_choices(path, chosen);
    };
    auto folders = co_await run_job(std::move(list));
    if (!folders) co_return error_response(*deps.log, 500, fmt::format("Couldn't read the folders: {}", folders.error()));
    co_return http::json_response(200, *folders);
}

Task<http::Reply> post_cli_folder(DesktopDeps deps, http::Request request) {
    Json body = std::move(request.json);
    std::string path = trim(decode_lossy(json_text_or(body, "path")));
    // An empty path skips the folder check on purpose: saving it clears the choice.
    if (!path.empty() && !is_existing_folder(path))
        co_return error_response(*deps.log, 400, fmt::format("{} isn't a folder on this PC.", path));
    // In force only once saved, so that no send starts in a folder that a
    // restart would forget. The store has logged a failure already; the
    // answer says it too, and the phone keeps showing the folder as it was.
    auto saved = deps.settings->commit([&](Settings& s) { s.claude_cli_dir = path; });
    if (!saved) co_return error_body(500, "Couldn't save the settings: " + saved.error());
    deps.log->info(path.empty() ? std::string("The Claude CLI has no folder now")
                                 : fmt::format("The Claude CLI works in {} now", path));
    co_return http::json_response(200, Json{{"ok", true}});
}

}  // namespace orvel
