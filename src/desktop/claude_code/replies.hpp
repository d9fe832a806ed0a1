#pragma once
// Sending the phone's text into a Claude Code conversation: `claude` runs in
// print mode as a child of its own, writes its answer into the transcript and
// is not waited for. Also the quick check whether `claude` is installed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"
#include "desktop/claude_code/runs.hpp"

namespace orvel {

class ActivityLog;
class SettingsStore;

// Of a long transcript only this much at its end is searched for the folder
// its session works in.
inline constexpr std::size_t k_cwd_search_bytes = 4 * 1024 * 1024;
// A `claude --version` that hasn't answered by then counts as not installed.
inline constexpr std::chrono::seconds k_version_probe_limit{30};
inline constexpr const char* k_session_busy_text =
    "Claude Code is still answering in that chat. Try again once its answer is in.";

// A send runs at most this long, as a chat's run does; then it is killed.
inline constexpr std::chrono::hours k_cli_send_limit{1};

// The sends into Claude Code chats, and the program's `claude` children.
// Keeps two `claude --resume` of one session from running at once: a launch
// into a session whose previous launch still runs is refused at once, so no
// send waits for another's answer. At most `in_all` launches run at once, as
// many as chats Claude Code answers, new chats counted with the rest. Each
// child is watched on the event loop of `children()`, which lists the
// children of the chats' runs as well, so that all of them end with the
// program (end_all).
class SessionLaunches {
public:
    explicit SessionLaunches(std::size_t in_all = ClaudeRunLimits{}.in_all);

    // Runs `launch` when no earlier launch into `session_id` is running (a
    // new chat, without one, never waits for another), else fails with
    // `k_session_busy_text`; past `in_all` running it fails with
    // k_claude_runs_full_text. `launch` gets the callback to call once its
    // process has ended; a failed launch frees its place at once.
    Result<void> run(const std::optional<std::string>& session_id,
                     const std::function<Result<void>(std::function<void()> on_end)>& launch);

    // Where every `claude` child of the program is listed while it runs.
    const std::shared_ptr<platform::ChildRoster>& children() const { return m_children; }
    // Kills every `claude` child: the program is closing.
    void end_all() { m_children->end_all(); }

private:
    struct Busy {
        std::set<std::string> sessions;
        std::size_t new_chats = 0;
    };
    // Shared with the callbacks, which may run after this object is gone.
    std::shared_ptr<Guarded<Busy>> m_busy;
    std::size_t m_in_all;
    std::shared_ptr<platform::ChildRoster> m_children;
};

// Starts `claude --print [--resume id] -- text` in `folder` with its standard
// streams on the null device, watched among `children` for at most
// k_cli_send_limit, and logs the send. `on_end` is called once the process
// has ended.
Result<void> launch_claude_print(ActivityLog& log, const std::shared_ptr<platform::ChildRoster>& children,
                                 const std::string& folder,
                                 const std::optional<std::string>& session_id, const std::string& text,
                                 std::function<void()> on_end = {});

// The folder a session works in: the first `cwd` of a line that isn't
// "sdk-cli" in the last `k_cwd_search_bytes` of `transcript`, when that
// line's folder exists; none otherwise.
std::optional<std::string> transcript_work_folder(const std::string& transcript_path);

// Sends `text` into the session `session_id`, in the folder it works in.
Result<void> reply_in_cli_session(ActivityLog& log, SessionLaunches& launches, const std::string& session_id,
                                  const std::string& text);

// POST cli/send's work: into the session `id` when one is given, else a new
// conversation in `folder`, or in the chosen `claude_cli_dir` when `folder`
// is empty.
Result<void> send_cli_message(const SettingsStore& settings, ActivityLog& log, SessionLaunches& launches,
                              const std::string& id, const std::string& folder, const std::string& text);

// True when `claude --version` starts and ends with exit code 0 within
// `limit`; one that hangs counts as not installed.
bool claude_cli_version(std::chrono::milliseconds limit = k_version_probe_limit);

}  // namespace orvel
