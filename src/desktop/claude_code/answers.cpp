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
#include "desktop/claude_code/replies.hpp"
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

// A long reply is escaped and sent in slices of about this many bytes.
constexpr std::size_t k_reply_slice = 256 * 1024;

// Of a run's error output only its start is kept: an error text is a few
// hundred characters of it.
constexpr std::size_t k_error_output_limit = 64 * 1024;
// A long reply's log line is made of its start alone.
constexpr std::size_t k_logged_start = 64 * 1024;

bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where a slice of `text` that would end at `end` ends without splitting a character.
std::size_t character_end(std::string_view text, std::size_t end) {
    while (end < text.size() && continues_character(text[end])) ++end;
    return end;
}

// Output that isn't valid UTF-8 counts as none. Only its start is looked at:
// what it gives is shortened to an error text.
std::string readable(const std::string& bytes) {
    std::string_view start = std::string_view(bytes).substr(0, character_end(bytes, std::min(bytes.size(), k_error_output_limit)));
    return is_valid_utf8(start) ? trim(start) : std::string();
}

// The start of a reply for the log: shorten() goes through all it is given,
// and a reply may be tens of megabytes.
std::string logged_start(std::string_view text) {
    if (text.size() <= k_logged_start) return shorten(text, 160);
    std::string start = shorten(text.substr(0, character_end(text, k_logged_start)), 160);
    if (!start.ends_with("\u2026")) start += "\u2026";
    return start;
}

// A text cut at a byte limit may end inside a character: that part goes.
void drop_split_character(std::string& text) {
    std::size_t lead = text.size();
    while (lead > 0 && text.size() - lead < 4 && continues_character(text[lead - 1])) --lead;
    if (lead == 0) return;
    const auto c = static_cast<unsigned char>(text[lead - 1]);
    const std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    if (text.size() - (lead - 1) < length) text.resize(lead - 1);
}

// The white space trim() takes off the start of `text`, and off its end:
// found a window at a time, so a long reply is trimmed without a copy.
std::size_t white_at_start(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = character_end(text, std::min(text.size(), at + 1024));
        std::string_view window = text.substr(at, end - at);
        std::string kept = trim(window);
        if (!kept.empty()) return at + window.find(kept);
        at = end;
    }
    return at;
}
std::size_t white_at_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t at = end > 1024 ? end - 1024 : 0;
        while (at > 0 && continues_character(text[at])) --at;
        std::string_view window = text.substr(at, end - at);
        std::string kept = trim(window);
        if (!kept.empty()) return text.size() - (at + window.rfind(kept) + kept.size());
        end = at;
    }
    return text.size();
}

void trim_in_place(std::string& text) {
    text.resize(text.size() - white_at_end(text));
    text.erase(0, white_at_start(text));
}

std::string size_text(std::size_t bytes) {
    constexpr std::size_t mib = 1024 * 1024;
    if (bytes >= mib && bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
    return fmt::format("{} bytes", bytes);
}

// The run's output, moved into the reply: a reply of tens of megabytes is
// never copied on its way to the phone.
Result<ClaudeReply> outcome_of(Result<platform::ProcessOutput> ran, std::size_t output_limit) {
    if (!ran) return fail(fmt::format("couldn't start Claude Code ({}). Is the `claude` command installed?", ran.error()));
    if (ran->timed_out) return fail("no reply after an hour");
    if (ran->exit_code == 0) {
        ClaudeReply reply{std::move(ran->out), std::nullopt};
        if (ran->out_cut) {
            reply.cut_at = output_limit;
            drop_split_character(reply.text);
        }
        if (!is_valid_utf8(reply.text)) reply.text.clear();
        trim_in_place(reply.text);
        if (reply.text.empty()) return fail("Claude gave an empty reply");
        return reply;
    }
    std::string said = readable(ran->err);
    if (said.empty()) said = readable(ran->out);
    return fail(shorten(said, k_claude_cli_error_chars));
}

// `text` as it stands between the quotes of a JSON string.
std::string escaped(std::string_view text) {
    std::string quoted = json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

// Where slice `at` of `text` ends: about k_reply_slice bytes on, where no
// character is split.
std::size_t slice_end(std::string_view text, std::size_t at) {
    return character_end(text, std::min(text.size(), at + k_reply_slice));
}

// An answer written out with its long text escaped into the place of its
// empty content a slice at a time, so the text is never held escaped whole
// beside itself in a document.
struct AroundText {
    std::string head;  // up to the content's opening quote
    std::string tail;  // from its closing quote
};
AroundText around_text(const json& frame) {
    std::string whole = frame.dump(-1, ' ', false, json::error_handler_t::replace);
    constexpr std::string_view k_empty_content = R"("content":"")";
    const std::size_t closing_quote = whole.find(k_empty_content) + k_empty_content.size() - 1;
    return {whole.substr(0, closing_quote), whole.substr(closing_quote)};
}

// The answer as one text, in room made once: the text's length and a
// quarter more for escapes (room never written to costs no memory).
std::string escaped_between(const AroundText& around, std::string_view text) {
    std::string out;
    out.reserve(around.head.size() + text.size() + text.size() / 4 + around.tail.size());
    out += around.head;
    for (std::size_t at = 0, end = 0; at < text.size(); at = end) {
        end = slice_end(text, at);
        out += escaped(text.substr(at, end - at));
    }
    out += around.tail;
    return out;
}

// Writes the answer to `sink`: in one piece when the text is short, else in
// slices.
Task<bool> write_escaped_between(std::shared_ptr<http::StreamSink> sink, AroundText around, std::string text) {
    std::string piece = std::move(around.head);
    for (std::size_t at = 0, end = 0; at < text.size(); at = end) {
        end = slice_end(text, at);
        piece += escaped(std::string_view(text).substr(at, end - at));
        if (end == text.size()) break;
        bool sent = co_await sink->write(std::exchange(piece, std::string()));
        if (!sent) co_return false;
    }
    piece += around.tail;
    co_return co_await sink->write(std::move(piece));
}

// The folder of the helper files: "Orvel" in the profile folder.
Result<fs::path> helper_folder() {
    auto profile = platform::profile_dir();
    if (!profile) return fail("environment variable not found");
    fs::path folder = *profile / "Orvel";
    // The helper's configuration names this PC's agent code: a folder made
    // here is the user's alone, like the files in it.
    auto made = platform::make_folders(folder, platform::FileKind::own);
    if (!made) return tl::unexpected(made.error());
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
                      std::size_t output_limit, ClaudeRuns::Place place, std::shared_ptr<ClaudeRunOutcome> outcome) {
    auto result = co_await answer_with_claude_cli(std::move(deps), std::move(model), std::move(body), limit, output_limit);
    place.reset();
    outcome->give(std::move(result));
}

// What one run is asked to do, and within which bounds.
struct ClaudeRunCall {
    ChatCall call;
    std::chrono::milliseconds limit;
    std::size_t output_limit;
};

std::shared_ptr<ClaudeRunOutcome> start_claude_run(DesktopDeps deps, ClaudeRunCall run, ClaudeRuns::Place place,
                                                   asio::any_io_executor ex) {
    auto outcome = std::make_shared<ClaudeRunOutcome>(ex);
    spawn_task(ex,
               run_claude(std::move(deps), std::move(run.call.name), std::move(run.call.body), run.limit,
                          run.output_limit, std::move(place), outcome),
               "run_claude");
    return outcome;
}

std::string sse_event(const json& value) { return fmt::format("data: {}\n\ndata: [DONE]\n\n", dump_compact(value)); }

std::string cut_text(std::size_t limit) {
    return fmt::format("the answer was longer than {} and was cut there.", size_text(limit));
}

// A whole answer. A cut one ends with a note, in the room of its last bytes,
// so the text with its note stays within the limit and its room.
http::Response whole_answer(ClaudeReply reply, const std::string& shown_name) {
    if (reply.cut_at) {
        std::string note = fmt::format("\n\n[Cut here: Claude Code's answer was longer than {}.]", size_text(*reply.cut_at));
        if (reply.text.size() + note.size() > reply.text.capacity()) {
            reply.text.resize(reply.text.size() - std::min(reply.text.size(), note.size()));
            drop_split_character(reply.text);
        }
        reply.text += note;
    }
    json message = {{"content", ""}, {"role", "assistant"}};
    json choice = {{"finish_reason", reply.cut_at ? "length" : "stop"}, {"index", 0}, {"message", std::move(message)}};
    json frame = {{"choices", json::array({std::move(choice)})}, {"model", shown_name}, {"object", "chat.completion"}};
    http::Response answer{200, {}, escaped_between(around_text(frame), reply.text)};
    answer.headers.set("content-type", "application/json");
    return answer;
}

// The reply as one event and the stream's end.
Task<void> write_reply_event(std::shared_ptr<http::StreamSink> sink, ClaudeReply reply, std::string shown_name) {
    json delta = {{"content", ""}, {"role", "assistant"}};
    json choice = {{"delta", std::move(delta)}, {"finish_reason", reply.cut_at ? "length" : "stop"}, {"index", 0}};
    json event = {{"choices", json::array({std::move(choice)})},
                  {"model", std::move(shown_name)},
                  {"object", "chat.completion.chunk"}};
    AroundText around = around_text(event);
    around.head = "data: " + around.head;
    around.tail += "\n\n";
    // A cut reply: the client hears it as an error once it has the text.
    if (reply.cut_at) {
        json error = {{"error", {{"message", fmt::format("Claude Code: {}", cut_text(*reply.cut_at))}}}};
        around.tail += fmt::format("data: {}\n\n", dump_compact(error));
    }
    around.tail += "data: [DONE]\n\n";
    co_await write_escaped_between(std::move(sink), std::move(around), std::move(reply.text));
}

Task<http::Reply> answer_with_claude_code(DesktopDeps deps, std::shared_ptr<ClaudeRuns> runs, ClaudeRunCall run) {
    ChatCall& call = run.call;
    if (!is_claude_model_name(call.name)) co_return error_response(*deps.log, 400, k_not_a_model_text);
    // Refused at once past the limits, before anything runs or streams.
    auto place = runs->take(claude_chat_key(call.name, call.body));
    if (!place) co_return error_response(*deps.log, 429, place.error());
    std::string shown_name = "claude-cli/" + call.name;
    bool stream = call.stream;
    auto ex = co_await asio::this_coro::executor;
    auto outcome = start_claude_run(deps, std::move(run), std::move(*place), ex);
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
    co_return whole_answer(std::move(*result), shown_name);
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
    // The phone's pictures for the run: the program's own, like the helper.
    (void)platform::make_folders(attachments, platform::FileKind::own);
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

Task<Result<ClaudeReply>> answer_with_claude_cli(DesktopDeps deps, std::string model, json request,
                                                 std::chrono::milliseconds limit, std::size_t output_limit) {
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
    run.output_limit = output_limit;
    run.error_limit = k_error_output_limit;
    if (deps.cli_launches) run.roster = deps.cli_launches->children();
    run.on_start = [log = deps.log, model] {
        log->info(fmt::format("Claude Code ({}) is answering a chat from your phone", model));
    };
    auto ran = co_await platform::run_process_watched(std::move(run));
    co_return outcome_of(std::move(ran), output_limit);
}

Result<ClaudeReply> log_claude_code_line(std::string_view label, ActivityLog& log, Result<ClaudeReply> outcome) {
    if (!outcome) {
        log.add("err", fmt::format("Claude Code: {}", outcome.error()));
    } else {
        std::string cut = outcome->cut_at ? fmt::format(" (cut at {})", size_text(*outcome->cut_at)) : std::string();
        log.add("out", fmt::format("{} → phone{}: {}", label, cut, logged_start(outcome->text)));
    }
    return outcome;
}

void ClaudeRunOutcome::give(Result<ClaudeReply> outcome) {
    m_outcome.with([&](std::optional<Result<ClaudeReply>>& kept) { kept = std::move(outcome); });
    m_ready.try_send(boost::system::error_code());
}

bool ClaudeRunOutcome::ready() const {
    return m_outcome.with([](const std::optional<Result<ClaudeReply>>& kept) { return kept.has_value(); });
}

std::optional<Result<ClaudeReply>> ClaudeRunOutcome::take() {
    return m_outcome.with([](std::optional<Result<ClaudeReply>>& kept) { return std::exchange(kept, std::nullopt); });
}

Task<void> ClaudeRunOutcome::signalled() {
    co_await m_ready.async_receive(asio::as_tuple(asio::use_awaitable));
}

Task<Result<ClaudeReply>> ClaudeRunOutcome::next() {
    while (true) {
        if (auto outcome = take()) co_return std::move(*outcome);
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
        auto given = outcome->take();
        if (given) {
            auto result = log_claude_code_line(shown_name, *log, std::move(*given));
            if (!result) {
                json event = {{"error", {{"message", fmt::format("Claude Code: {}", result.error())}}}};
                co_await sink->write(sse_event(event));
                co_return;
            }
            co_await write_reply_event(std::move(sink), std::move(*result), std::move(shown_name));
            co_return;
        }
        auto finished = outcome->signalled();
        auto quiet = clock->wait_ms(k_claude_cli_keep_alive_ms);
        auto first = co_await (std::move(finished) || std::move(quiet));
        if (first.index() == 1 && !outcome->ready()) {
            const bool written = co_await sink->write(": still thinking\n\n");
            if (!written) co_return;
        }
    }
}

BackendRow claude_cli_backend_row(DesktopDeps deps, std::chrono::milliseconds limit, std::shared_ptr<ClaudeRuns> runs,
                                  std::size_t output_limit) {
    return {"claude-cli", [deps = std::move(deps), limit, runs, output_limit](ChatCall call) {
                ClaudeRunCall run{std::move(call), limit, output_limit};
                return answer_with_claude_code(deps, runs, std::move(run));
            }};
}

}  // namespace orvel
