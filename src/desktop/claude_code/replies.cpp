/*
 * Starts `claude` as a child process to carry a message from the phone into a chat, and reports
 * whether it started, not what it answered. A send to an existing chat looks up the session, reads
 * its work folder from the transcript and then claims a place in SessionLaunches; a new chat
 * claims one straight away. The place is held from before the start until the child's end
 * callback, or until the start fails.
 */
#include "desktop/claude_code/replies.hpp"

#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/json_io.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "app/activity_log.hpp"
#include "app/settings_store.hpp"
#include "desktop/claude_code/sessions.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

bool is_folder_text(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// The last `limit` bytes of a file (all of it when smaller); none when it
// can't be opened.
std::optional<std::string> file_tail(const fs::path& file, std::size_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) size = 0;
    // With a limit of 4, a file of 10 bytes is read from byte 6, and one of 3 bytes from its
    // beginning.
    if (size > limit) in.seekg(static_cast<std::streamoff>(size - limit));
    std::string tail(limit, '\0');
    in.read(tail.data(), static_cast<std::streamsize>(limit));
    // A file shorter than the limit ends the read early; this drops the zeros behind the bytes
    // that really came.
    tail.resize(static_cast<std::size_t>(in.gcount()));
    return tail;
}

}  // namespace

SessionLaunches::SessionLaunches(std::size_t in_all)
    : m_busy(std::make_shared<Guarded<Busy>>()), m_in_all(in_all), m_children(std::make_shared<platform::ChildRoster>()) {}

Result<void> SessionLaunches::run(const std::optional<std::string>& session_id,
                                  const std::function<Result<void>(std::function<void()> on_end)>& launch) {
    enum class Taken { yes, busy, full };
    // Checking and claiming share one `with` call, so two sends can't both take the last place.
    // `launch` is called after it has returned, because the callback enters `with` itself.
    Taken taken = m_busy->with([&](Busy& busy) {
        if (session_id && busy.sessions.contains(*session_id)) return Taken::busy;
        // With a limit of 3, two busy sessions and one new chat give 2 + 1 >= 3, so the next
        // launch is refused.
        if (busy.sessions.size() + busy.new_chats >= m_in_all) return Taken::full;
        if (session_id) busy.sessions.insert(*session_id);
        else ++busy.new_chats;
        return Taken::yes;
    });
    if (taken == Taken::busy) return fail(k_session_busy_text);
    if (taken == Taken::full) return fail(fmt::format(fmt::runtime(k_claude_runs_full_text), m_in_all));
    // Must run once per launch: a second call for a new chat would lower the unsigned count again,
    // and at 0 it would wrap round. So a `launch` that returns a failure must not have called it
    // as well.
    auto free_place = [busy = m_busy, session_id] {
        busy->with([&](Busy& b) {
            if (session_id) b.sessions.erase(*session_id);
            else --b.new_chats;
        });
    };
    auto launched = launch(free_place);
    if (!launched) free_place();
    return launched;
}

Result<void> launch_claude_print(ActivityLog& log, const std::shared_ptr<platform::ChildRoster>& children,
                                 const std::string& folder, const std::optional<std::string>& session_id,
                                 const std::string& text, std::function<void()> on_end) {
    // An empty folder fails here too, as when a new chat names none and no `claude_cli_dir` is
    // set.
    if (!is_folder_text(folder)) return fail(fmt::format("{} isn't a folder on this PC.", folder));
    platform::ProcessRequest run;
    // The text is one argument after "--", so nothing in it is read as an option.
    run.argv = {"claude", "--print"};
    if (session_id) {
        run.argv.push_back("--resume");
        run.argv.push_back(*session_id);
    }
    run.argv.push_back("--");
    run.argv.push_back(text);
    run.working_dir = fs::path(folder);
    run.time_limit = k_cli_send_limit;
    run.roster = children;
    auto started = platform::start_watched(std::move(run), std::move(on_end));
    if (!started)
        return fail(fmt::format("Couldn't start Claude Code: {}. Is the `claude` command installed?", started.error()));
    log.info(fmt::format("Phone sent a message to a Claude Code chat in {}", folder));
    return {};
}

std::optional<std::string> transcript_work_folder(const std::string& transcript_path) {
    auto tail = file_tail(transcript_path, k_cwd_search_bytes);
    if (!tail) return std::nullopt;
    std::string text = decode_lossy(*tail);
    std::string_view rest(text);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        // On the last line `end` is npos, and substr then takes all that is left.
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // A cheap text test that spares parsing the lines that can't have the key.
        if (line.find("cwd") == std::string_view::npos) continue;
        auto entry = Json::parse(line, nullptr, false);
        // A tail that begins in the middle of a line leaves a fragment there; parsing gives a
        // discarded value instead of throwing, and it is skipped as no object. The object test has
        // to come first, since value() throws on other types.
        if (!entry.is_object() || entry.value("entrypoint", Json()) == Json("sdk-cli")) continue;
        auto cwd = entry.find("cwd");
        if (cwd == entry.end() || !cwd->is_string()) continue;
        // The first line with a folder decides, whether or not it still exists.
        std::string candidate = cwd->get<std::string>();
        if (is_folder_text(candidate)) return candidate;
        return std::nullopt;
    }
    return std::nullopt;
}

Result<void> reply_in_cli_session(ActivityLog& log, SessionLaunches& launches, const std::string& session_id,
                                  const std::string& text) {
    auto session = find_cli_session(session_id);
    if (!session)
        return fail(fmt::format("Bad connection — couldn't reach that chat just now ({}).", session_id));
    // The transcript's folder goes first. The session's own is used only when the transcript gives
    // none, which includes a recorded folder that no longer exists.
    auto folder = transcript_work_folder(session->path.string());
    if (!folder && is_folder_text(session->folder)) folder = session->folder;
    if (!folder) return fail("couldn't find the folder that chat works in");
    // The id handed to `claude` is the one found on disk, never the phone's text.
    std::string id = session->id;
    // Capturing by reference is enough, because `run` calls this before it returns; only `on_end`
    // outlives the call.
    return launches.run(id, [&](std::function<void()> on_end) {
        return launch_claude_print(log, launches.children(), *folder, id, text, std::move(on_end));
    });
}

Result<void> send_cli_message(const SettingsStore& settings, ActivityLog& log, SessionLaunches& launches,
                              const std::string& id, const std::string& folder, const std::string& text) {
    if (!id.empty()) return reply_in_cli_session(log, launches, id, text);
    // Without a folder of its own, a new chat starts where the person chose.
    std::string where = folder.empty() ? settings.snapshot().claude_cli_dir : folder;
    return launches.run(std::nullopt, [&](std::function<void()> on_end) {
        return launch_claude_print(log, launches.children(), where, std::nullopt, text, std::move(on_end));
    });
}

// Waits for the child, unlike the sends, because the answer lies in its exit code.
bool claude_cli_version(std::chrono::milliseconds limit) {
    platform::ProcessRequest probe;
    probe.argv = {"claude", "--version"};
    probe.time_limit = limit;
    auto ran = platform::run_process(probe);
    return ran && !ran->timed_out && ran->exit_code == 0;
}

}  // namespace orvel
