#include "desktop/claude_code/answers.hpp"

#include <algorithm>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/json_io.hpp"
#include "core/text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_access.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "app/chat_text.hpp"
#include "app/codes.hpp"
#include "app/orvel_folders.hpp"
#include "app/activity_log.hpp"
#include "app/settings_store.hpp"
#include "api/guard.hpp"
#include "desktop/job.hpp"

namespace orvel {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Random names tried for one picture before it is passed over.
constexpr int k_photo_name_tries = 8;

constexpr std::string_view k_prompt_template =
    "This is a chat in the Orvel app. The conversation so far:\n\n{}\n\nReply to the last message, as the "
    "assistant. Write only your reply.";

// The helper's own time limit outlasts the approvals server's half-hour wait,
// so the server's deny always arrives first.
constexpr std::string_view k_helper_script = R"(# Orvel's approval helper for Claude Code: passes each message to Orvel Desktop on this PC.
import json
import sys
import urllib.request

URL = 'http://127.0.0.1:{port}/v1/orvel/approvals/mcp'
# Straight to this PC, whatever proxy the environment names.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({{}}))


def answer_for(line):
    request = urllib.request.Request(URL, data=line.encode('utf-8'), method='POST',
                                     headers={{'Content-Type': 'application/json'}})
    with OPENER.open(request, timeout=2000) as response:
        return response.read().decode('utf-8', 'replace')


def no_answer(line):
    try:
        message = json.loads(line)
    except Exception:
        return ''
    if not isinstance(message, dict) or message.get('id') is None:
        return ''
    error = {{'code': -32000, 'message': 'Orvel Desktop did not answer'}}
    return json.dumps({{'jsonrpc': '2.0', 'id': message['id'], 'error': error}}, separators=(',', ':'))


def main():
    source = open(sys.stdin.fileno(), encoding='utf-8', errors='replace', closefd=False)
    sink = open(sys.stdout.fileno(), 'w', encoding='utf-8', newline='\n', closefd=False)
    while True:
        line = source.readline()
        if not line:
            break
        line = line.rstrip('\r\n')
        if not line.strip():
            continue
        try:
            text = answer_for(line).strip()
        except Exception:
            text = no_answer(line)
        if text:
            sink.write(text + '\n')
            sink.flush()


main()
)";

bool is_named_folder(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

// The picture address of a content part: `image_url.url`, else `image_url`
// itself when that is text.
std::optional<std::string> picture_address(const json& part) {
    if (!part.is_object()) return std::nullopt;
    auto image = part.find("image_url");
    if (image == part.end()) return std::nullopt;
    if (image->is_object()) {
        auto url = image->find("url");
        if (url != image->end() && url->is_string()) return url->get<std::string>();
    }
    if (image->is_string()) return image->get<std::string>();
    return std::nullopt;
}

// Writes a picture the phone sent into a new file of `folder`,
// "photo-{ms}{8 code characters}.jpg". The file is made only where nothing
// is yet, so two runs saving in the same millisecond never share one, and
// nothing planted at the name (a link) is written through.
std::optional<fs::path> save_photo(const fs::path& folder, std::string_view bytes, std::int64_t ms) {
    for (int attempt = 0; attempt < k_photo_name_tries; ++attempt) {
        fs::path file = folder / fmt::format("photo-{}{}.jpg", std::max<std::int64_t>(ms, 0), random_code(8));
        auto written = platform::write_new_file(file, bytes);
        if (written.state == platform::NewFileState::created) return file;
        if (written.state == platform::NewFileState::failed) return std::nullopt;
    }
    return std::nullopt;
}

// Output that isn't valid UTF-8 counts as none.
std::string readable(const std::string& bytes) { return is_valid_utf8(bytes) ? trim(bytes) : std::string(); }

Result<std::string> outcome_of(const Result<platform::ProcessOutput>& ran) {
    if (!ran) return fail(fmt::format("couldn't start Claude Code ({}). Is the `claude` command installed?", ran.error()));
    if (ran->timed_out) return fail("no reply after an hour");
    if (ran->exit_code == 0) {
        std::string reply = readable(ran->out);
        if (reply.empty()) return fail("Claude gave an empty reply");
        return reply;
    }
    std::string said = readable(ran->err);
    if (said.empty()) said = readable(ran->out);
    return fail(shorten(said, k_claude_cli_error_chars));
}

// The folder of the helper files: "Orvel" in the profile folder.
Result<fs::path> helper_folder() {
    auto profile = platform::profile_dir();
    if (!profile) return fail("environment variable not found");
    fs::path folder = *profile / "Orvel";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    return folder;
}

// Writes the helper and its MCP configuration; gives the configuration's path.
Result<fs::path> write_helper_files(std::uint16_t port) {
    auto folder = helper_folder();
    if (!folder) return tl::unexpected(folder.error());
    ApprovalHelper helper = approval_helper(port);
    fs::path script = *folder / helper.script_name;
    if (auto written = platform::write_file_atomic(script, helper.script); !written)
        return tl::unexpected(written.error());
    fs::path config = *folder / "orvel-approve.mcp.json";
    if (auto written = platform::write_file_atomic(config, approval_mcp_config(helper, script)); !written)
        return tl::unexpected(written.error());
    return config;
}

// One run to its end; its place is given back as it ends.
Task<void> run_claude(DesktopDeps deps, std::string model, json body, std::chrono::milliseconds limit,
                      ClaudeRuns::Place place, std::shared_ptr<ClaudeRunOutcome> outcome) {
    auto result = co_await answer_with_claude_cli(std::move(deps), std::move(model), std::move(body), limit);
    place.reset();
    outcome->give(std::move(result));
}

std::shared_ptr<ClaudeRunOutcome> start_claude_run(DesktopDeps deps, ChatCall call,
                                                   std::chrono::milliseconds limit, ClaudeRuns::Place place,
                                                   asio::any_io_executor ex) {
    auto outcome = std::make_shared<ClaudeRunOutcome>(ex);
    spawn_task(ex, run_claude(std::move(deps), std::move(call.name), std::move(call.body), limit, std::move(place), outcome),
               "run_claude");
    return outcome;
}

std::string sse_event(const json& value) {
    return fmt::format("data: {}\n\ndata: [DONE]\n\n", value.dump(-1, ' ', false, json::error_handler_t::replace));
}

Task<http::Reply> answer_with_claude_code(DesktopDeps deps, std::shared_ptr<ClaudeRuns> runs, ChatCall call,
                                          std::chrono::milliseconds limit) {
    if (!is_claude_model_name(call.name)) co_return error_response(*deps.log, 400, k_not_a_model_text);
    // Refused at once past the limits, before anything runs or streams.
    auto place = runs->take(claude_chat_key(call.name, call.body));
    if (!place) co_return error_response(*deps.log, 429, place.error());
    std::string shown_name = "claude-cli/" + call.name;
    bool stream = call.stream;
    auto ex = co_await asio::this_coro::executor;
    auto outcome = start_claude_run(deps, std::move(call), limit, std::move(*place), ex);
    if (stream) {
        http::Streamed answer;
        answer.headers.set("content-type", "text/event-stream");
        answer.headers.set("cache-control", "no-cache");
        answer.producer = [outcome, shown_name, log = deps.log, clock = deps.clock](
                              std::shared_ptr<http::StreamSink> sink) {
            return stream_claude_outcome(outcome, shown_name, log, clock, std::move(sink));
        };
        co_return answer;
    }
    auto result = log_claude_code_line(shown_name, *deps.log, co_await outcome->next());
    if (!result) co_return error_response(*deps.log, 502, fmt::format("Claude Code: {}", result.error()));
    json message = {{"content", *result}, {"role", "assistant"}};
    json choice = {{"finish_reason", "stop"}, {"index", 0}, {"message", std::move(message)}};
    json body = {{"choices", json::array({std::move(choice)})}, {"model", shown_name}, {"object", "chat.completion"}};
    co_return http::json_response(200, body);
}

// Everything a run needs before `claude` starts: the pictures saved, the
// prompt made, the helper files written. Blocking file work.
Result<platform::ProcessRequest> prepare_claude_run(const SettingsStore& settings_store, Clock& clock,
                                                    const std::string& model, const json& request) {
    static const json no_messages = json::array();
    const json& messages =
        request.is_object() && request.contains("messages") && request["messages"].is_array() ? request["messages"]
                                                                                              : no_messages;
    auto last_user = last_user_index(messages);
    const Settings settings = settings_store.snapshot();
    const fs::path attachments = attachments_dir(settings.claude_reply_dir);
    std::error_code ignored;
    fs::create_directories(attachments, ignored);
    auto pictures = save_last_user_pictures(messages, last_user, attachments, [&] { return clock.now_ms(); });
    auto prompt = claude_prompt(messages, last_user, pictures);
    if (!prompt) return tl::unexpected(prompt.error());
    fs::path work_folder = claude_work_folder(request, settings.claude_cli_dir, attachments);
    // The port as it is now: the helper must reach the server that runs.
    auto config = write_helper_files(settings_store.snapshot().port);
    if (!config) return tl::unexpected(config.error());

    platform::ProcessRequest run;
    run.argv = {"claude"};
    auto args = claude_cli_arguments(model, *config, work_folder, attachments, prompt->system_texts);
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.working_dir = work_folder;
    // Never on the command line, where other users of the PC could read it.
    run.input = std::move(prompt->prompt);
    return run;
}

}  // namespace

bool is_claude_model_name(std::string_view name) {
    if (name.empty() || name.front() == '-') return false;
    return without_controls(name) == name;
}

std::optional<std::size_t> last_user_index(const json& messages) {
    if (!messages.is_array()) return std::nullopt;
    for (std::size_t i = messages.size(); i-- > 0;)
        if (json_text_or(messages[i], "role") == "user") return i;
    return std::nullopt;
}

std::vector<std::string> save_last_user_pictures(const json& messages, std::optional<std::size_t> last_user,
                                                 const fs::path& folder, const std::function<std::int64_t()>& now_ms) {
    std::vector<std::string> saved;
    if (!last_user) return saved;
    const json& message = messages[*last_user];
    if (!message.contains("content") || !message["content"].is_array()) return saved;
    const json& parts = message["content"];
    for (std::size_t position = 0; position < parts.size(); ++position) {
        auto address = picture_address(parts[position]);
        if (!address) continue;
        auto marker = address->find("base64,");
        // Web addresses are never fetched.
        if (marker == std::string::npos) continue;
        auto bytes = base64_decode(trim(std::string_view(*address).substr(marker + 7)), Base64Form::padded);
        if (!bytes) continue;
        if (auto file = save_photo(folder, *bytes, now_ms())) saved.push_back(file->string());
    }
    return saved;
}

Result<ClaudePrompt> claude_prompt(const json& messages, std::optional<std::size_t> last_user,
                                   const std::vector<std::string>& pictures) {
    ClaudePrompt out;
    std::vector<std::string> lines;
    const std::size_t count = messages.is_array() ? messages.size() : 0;
    for (std::size_t i = 0; i < count; ++i) {
        const json& message = messages[i];
        std::string text = message_text(message.is_object() && message.contains("content") ? message["content"]
                                                                                             : json());
        if (last_user == i && !pictures.empty())
            text += fmt::format("\n\n[Pictures attached: {}]", fmt::join(pictures, ", "));
        std::string role = json_text_or(message, "role");
        if (role == "assistant") {
            lines.push_back("Assistant: " + text);
        } else if (role == "system") {
            out.system_texts.push_back(std::move(text));
        } else {
            lines.push_back("User: " + text);
        }
    }
    if (lines.empty()) return fail("nothing to answer");
    if (lines.size() == 1) {
        std::string_view only = lines.front();
        while (only.starts_with("User: ")) only.remove_prefix(6);
        out.prompt = std::string(only);
    } else {
        out.prompt = fmt::format(fmt::runtime(k_prompt_template), fmt::join(lines, "\n\n"));
    }
    return out;
}

fs::path claude_work_folder(const json& request, std::string_view claude_cli_dir, const fs::path& attachments) {
    std::string asked = trim(json_text_or(request, "orvel_folder"));
    if (is_named_folder(asked)) return asked;
    std::string chosen = trim(claude_cli_dir);
    if (is_named_folder(chosen)) return chosen;
    return attachments;
}

ApprovalHelper approval_helper(std::uint16_t port) {
    // Isolated: no PYTHON* variables, no user site folder, nothing beside the script.
    return {"orvel-approve.py", fmt::format(fmt::runtime(k_helper_script), fmt::arg("port", port)), "python3",
            {"-I"}};
}

std::string approval_mcp_config(const ApprovalHelper& helper, const fs::path& script) {
    json args = helper.arguments;
    args.push_back(script.string());
    json server = {{"args", std::move(args)}, {"command", helper.command}};
    json config = {{"mcpServers", {{"orvel", std::move(server)}}}};
    return config.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<std::string> claude_cli_arguments(const std::string& model, const fs::path& mcp_config,
                                              const fs::path& work_folder, const fs::path& attachments,
                                              const std::vector<std::string>& system_texts) {
    std::vector<std::string> args{"--print",
                                  "--model",
                                  model,
                                  "--no-session-persistence",
                                  "--mcp-config",
                                  mcp_config.string(),
                                  "--permission-prompt-tool",
                                  "mcp__orvel__approve",
                                  "--allowedTools",
                                  "Read,Glob,Grep,mcp__orvel__approve"};
    if (work_folder != attachments) {
        args.push_back("--add-dir");
        args.push_back(attachments.string());
    }
    if (!system_texts.empty()) {
        args.push_back("--append-system-prompt");
        args.push_back(fmt::format("{}", fmt::join(system_texts, "\n\n")));
    }
    return args;
}

Task<Result<std::string>> answer_with_claude_cli(DesktopDeps deps, std::string model, json request,
                                                 std::chrono::milliseconds limit) {
    // Read as an option by `claude`, it could change what the run does.
    if (!is_claude_model_name(model)) co_return fail("that isn't a model name.");
    auto prepare = [settings = deps.settings, clock = deps.clock, model, request = std::move(request)] {
        return prepare_claude_run(*settings, *clock, model, request);
    };
    auto prepared = co_await run_job(std::move(prepare));
    if (!prepared) co_return fail(prepared.error());
    if (!*prepared) co_return tl::unexpected(prepared->error());
    platform::ProcessRequest run = std::move(**prepared);
    run.time_limit = limit;
    run.on_start = [log = deps.log, model] {
        log->info(fmt::format("Claude Code ({}) is answering a chat from your phone", model));
    };
    auto ran = co_await platform::run_process_watched(std::move(run));
    co_return outcome_of(ran);
}

Result<std::string> log_claude_code_line(std::string_view label, ActivityLog& log, Result<std::string> outcome) {
    if (!outcome) {
        log.add("err", fmt::format("Claude Code: {}", outcome.error()));
    } else {
        log.add("out", fmt::format("{} → phone: {}", label, shorten(*outcome, 160)));
    }
    return outcome;
}

void ClaudeRunOutcome::give(Result<std::string> outcome) {
    m_outcome.with([&](std::optional<Result<std::string>>& kept) { kept = std::move(outcome); });
    m_ready.try_send(boost::system::error_code());
}

Task<void> ClaudeRunOutcome::signalled() {
    co_await m_ready.async_receive(asio::as_tuple(asio::use_awaitable));
}

Task<Result<std::string>> ClaudeRunOutcome::next() {
    while (true) {
        if (auto outcome = given()) co_return std::move(*outcome);
        co_await signalled();
    }
}

Task<void> stream_claude_outcome(std::shared_ptr<ClaudeRunOutcome> outcome, std::string shown_name,
                                 std::shared_ptr<ActivityLog> log, std::shared_ptr<Clock> clock,
                                 std::shared_ptr<http::StreamSink> sink) {
    using namespace asio::experimental::awaitable_operators;
    while (true) {
        // Looked at after every wait, whichever ended it: the run may have
        // ended in the very turn the keep-alive fell due.
        auto given = outcome->given();
        if (given) {
            auto result = log_claude_code_line(shown_name, *log, std::move(*given));
            json event;
            if (result) {
                json delta = {{"content", *result}, {"role", "assistant"}};
                json choice = {{"delta", std::move(delta)}, {"finish_reason", "stop"}, {"index", 0}};
                event = {{"choices", json::array({std::move(choice)})},
                         {"model", shown_name},
                         {"object", "chat.completion.chunk"}};
            } else {
                event = {{"error", {{"message", fmt::format("Claude Code: {}", result.error())}}}};
            }
            co_await sink->write(sse_event(event));
            co_return;
        }
        auto finished = outcome->signalled();
        auto quiet = clock->wait_ms(k_claude_cli_keep_alive_ms);
        auto first = co_await (std::move(finished) || std::move(quiet));
        if (first.index() == 1 && !outcome->given()) {
            if (!co_await sink->write(": still thinking\n\n")) co_return;
        }
    }
}

BackendRow claude_cli_backend_row(DesktopDeps deps, std::chrono::milliseconds limit,
                                  std::shared_ptr<ClaudeRuns> runs) {
    return {"claude-cli", [deps = std::move(deps), limit, runs](ChatCall call) {
                return answer_with_claude_code(deps, runs, std::move(call), limit);
            }};
}

}  // namespace orvel
