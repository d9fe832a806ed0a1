#pragma once
// Chats answered by Claude Code: the conversation becomes one prompt, `claude`
// runs once in print mode as a child, and its output is the reply. Every tool
// it wants beyond reading is asked about on the phone, through a small helper
// program that passes its MCP messages to the approvals route.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/async.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "http/api.hpp"
#include "platform/process.hpp"
#include "chat/completions.hpp"
#include "desktop/claude_code/runs.hpp"
#include "desktop/deps.hpp"

namespace orvel {

// A run still going after this long is killed.
inline constexpr std::chrono::milliseconds k_claude_cli_run_limit = std::chrono::hours(1);
// While it runs, a streamed answer sends a comment this often, so that
// nothing on the way closes the quiet connection.
inline constexpr std::int64_t k_claude_cli_keep_alive_ms = 10'000;
inline constexpr std::size_t k_claude_cli_error_chars = 300;

inline constexpr std::string_view k_not_a_model_text = "Claude Code: that isn't a model name.";

// What Claude Code answered: its text, trimmed, and when the answer went past
// the most a run keeps of it, that limit (the text ends where it was cut).
struct ClaudeReply {
    std::string text;
    std::optional<std::size_t> cut_at;

    bool operator==(const ClaudeReply&) const = default;
};

// A model name that `claude` can't mistake for an option or split: not
// empty, not beginning with "-", no control characters.
bool is_claude_model_name(std::string_view name);

// The prompt of a conversation and the system texts that go beside it.
struct ClaudePrompt {
    std::string prompt;
    std::vector<std::string> system_texts;
};

// The index of the last message whose role is "user".
std::optional<std::size_t> last_user_index(const nlohmann::json& messages);

// Saves the pictures (data URLs) of the last user message into `folder`, each
// in a new file "photo-{ms}{8 random code characters}.jpg" (a phone photo's
// name, so the picture route serves it); gives the paths written. Web
// addresses, broken Base64 and failed writes are passed over.
std::vector<std::string> save_last_user_pictures(const nlohmann::json& messages, std::optional<std::size_t> last_user,
                                                 const std::filesystem::path& folder,
                                                 const std::function<std::int64_t()>& now_ms);

// The prompt for `messages` (pictures listed under the last user message);
// fails with "nothing to answer" when only system texts (or nothing) are left.
Result<ClaudePrompt> claude_prompt(const nlohmann::json& messages, std::optional<std::size_t> last_user,
                                   const std::vector<std::string>& pictures);

// Where Claude Code works: the request's `orvel_folder`, else the chosen
// `claude_cli_dir`, else the attachments folder (the first that exists).
std::filesystem::path claude_work_folder(const nlohmann::json& request, std::string_view claude_cli_dir,
                                         const std::filesystem::path& attachments);

// The helper program that Claude Code starts as its "orvel" MCP server, and
// the configuration that names it.
struct ApprovalHelper {
    std::string script_name;
    std::string script;
    std::string command;                 // the program that runs the script
    std::vector<std::string> arguments;  // its arguments before the script's path
};
// The helper of this platform for the API's port: a Python 3 script (every
// Debian desktop has Python 3; its standard library parses JSON and speaks
// HTTP with a time limit).
ApprovalHelper approval_helper(std::uint16_t port);
// {"mcpServers":{"orvel":{"args":[…, script],"command":…}}}, compact.
std::string approval_mcp_config(const ApprovalHelper& helper, const std::filesystem::path& script);

// The arguments after "claude" for one run.
std::vector<std::string> claude_cli_arguments(const std::string& model, const std::filesystem::path& mcp_config,
                                              const std::filesystem::path& work_folder,
                                              const std::filesystem::path& attachments,
                                              const std::vector<std::string>& system_texts);

// Answers the chat `request` with `claude` and the model `model`: the reply
// (its text never empty) or a short error text. The files it needs are
// written as one short job on the blocking pool; the child itself is watched
// on the event loop for at most `limit`, holding no thread, and listed among
// the program's `claude` children (of `deps.cli_launches`, when it has them).
// Of its output it keeps at most `output_limit` bytes, in room of no more;
// a reply that went past them is cut there and says so.
// Of `deps` it uses the settings, the log, the clock and the launches.
Task<Result<ClaudeReply>> answer_with_claude_cli(DesktopDeps deps, std::string model, nlohmann::json request,
                                                 std::chrono::milliseconds limit = k_claude_cli_run_limit,
                                                 std::size_t output_limit = platform::k_watched_output_limit);

// Logs the outcome of a run ("out" with the reply, "err" with the error) and
// gives it back unchanged.
Result<ClaudeReply> log_claude_code_line(std::string_view label, ActivityLog& log, Result<ClaudeReply> outcome);

// The outcome of one run, given once by its task. Whoever waits may go away
// (the phone hung up): the run goes on to its end and its outcome lands here
// unread. The outcome is kept apart from the signal that it came, so a wait
// that loses a race (to the keep-alive timer) and takes the signal with it
// still leaves the outcome to be read.
class ClaudeRunOutcome {
public:
    explicit ClaudeRunOutcome(asio::any_io_executor ex) : m_ready(ex, 1) {}
    void give(Result<ClaudeReply> outcome);
    // Whether the outcome was given and is still there to be taken.
    bool ready() const;
    // The outcome once it was given, taken out: a run has one reader, and
    // a long reply isn't copied for it.
    std::optional<Result<ClaudeReply>> take();
    // Waits until the outcome is given, and takes it.
    Task<Result<ClaudeReply>> next();
    // Waits for the signal that it was given; at once when that is there.
    Task<void> signalled();

private:
    Guarded<std::optional<Result<ClaudeReply>>> m_outcome;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> m_ready;
};

// The body of a streamed answer: a comment every ten seconds while the run
// goes on (on `clock`), then the reply (or the error) as one event and the
// end, logged to `log`. A reply cut at the output limit ends with
// "finish_reason": "length" and an error event that says so. A long reply
// goes out in slices, so it is never held a second time escaped.
Task<void> stream_claude_outcome(std::shared_ptr<ClaudeRunOutcome> outcome, std::string shown_name,
                                 std::shared_ptr<ActivityLog> log, std::shared_ptr<Clock> clock,
                                 std::shared_ptr<http::StreamSink> sink);

// The chat core's row for "claude-cli": a run as a task of its own, within
// the places of `runs`, its answer as one JSON document or as a stream with
// keep-alive comments. A phone that goes away leaves the run to its end.
// A whole answer cut at the limit ends with "finish_reason": "length" and a
// note at the end of its text, within the limit.
BackendRow claude_cli_backend_row(DesktopDeps deps, std::chrono::milliseconds limit = k_claude_cli_run_limit,
                                  std::shared_ptr<ClaudeRuns> runs = std::make_shared<ClaudeRuns>(),
                                  std::size_t output_limit = platform::k_watched_output_limit);

}  // namespace orvel
