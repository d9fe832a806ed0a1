/*
 * Turns an agent's tool call into a question for a person, and the yes or no into a JSON-RPC
 * reply. take_approvals_message sends a call to ask_the_phone, which adds an entry to ApprovalList
 * and returns an AskedApproval; other messages are answered at once. The entry and the
 * AskedApproval share a one-shot channel: ApprovalList::answer sends into it and
 * AskedApproval::answer receives from it. Adding, answering and removing each run under the list's
 * lock, which settles the race between an answer and the end of the wait.
 */
#include "desktop/approvals.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/one_shot.hpp"
#include "core/json_io.hpp"
#include "core/text.hpp"
#include "http/api.hpp"
#include "http/json_rpc.hpp"
#include "app/activity_log.hpp"

namespace orvel {

namespace {

using nlohmann::json;

// In the range JSON-RPC leaves to servers.
constexpr int k_approvals_full_code = -32000;

// The untyped JSON of this server goes out compact with sorted keys.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json tool_description() {
    json properties = {{"tool_name", {{"type", "string"}}},
                       {"input", {{"type", "object"}}},
                       {"tool_use_id", {{"type", "string"}}}};
    json schema = {{"type", "object"},
                   {"properties", std::move(properties)},
                   {"required", json::array({"tool_name", "input"})}};
    return {{"name", "approve"},
            {"description", "Asks Zad on his phone, in Orvel, whether this may go ahead."},
            {"inputSchema", std::move(schema)}};
}

// The decision travels as JSON text inside the MCP content, not as nested JSON. A yes hands the
// tool's input back unchanged as updatedInput.
json tool_result(const json& input, bool allowed) {
    json decision = allowed ? json{{"behavior", "allow"}, {"updatedInput", input}}
                            : json{{"behavior", "deny"}, {"message", k_approval_denied_text}};
    return http::mcp_tool_content(compact(decision));
}

// A member of the tool's input as text; missing or not text counts as empty.
std::string field(const json& input, std::string_view key) { return json_text_or(input, key); }

// Gives a reference into `value`, or to one shared null when the key is missing or `value` is no
// object. Lookups can therefore be chained: a missing "arguments" gives null, and "tool_name" of
// that gives null again. `value` must outlive the result.
const json& member(const json& value, std::string_view key) {
    static const json none;
    if (!value.is_object()) return none;
    auto it = value.find(key);
    return it == value.end() ? none : *it;
}

http::McpToolServer approvals_tool_server() {
    http::McpToolServer server;
    server.default_version = "2024-11-05";
    server.list = [] { return json{{"tools", json::array({tool_description()})}}; };
    // Calls of the tool never get this far: take_approvals_message answers them.
    server.call = [](json) -> Task<http::RpcOutcome> {
        co_return tl::unexpected(http::RpcError{-32603, "no tool call here"});
    };
    return server;
}

// Puts the question of one call of the tool into the list, or refuses it
// when the list is full.
Task<ApprovalsStep> ask_the_phone(std::shared_ptr<Clock> clock, std::shared_ptr<ActivityLog> log,
                                  std::shared_ptr<ApprovalList> approvals, http::RpcCall call) {
    // This and `name` point into call.params, so `call` has to stay in place while they are read.
    const json& arguments = member(call.params, "arguments");
    const json& name = member(arguments, "tool_name");
    std::string tool = name.is_string() ? name.get<std::string>() : "a tool";
    // A copy, because the input goes on into the AskedApproval, which outlives `call`.
    json input = member(arguments, "input");
    ApprovalQuestion question = approval_question(tool, input);
    // Copied before the question is moved into the list; the log lines still need it.
    std::string what = question.what;
    std::int64_t id_ms = clock->now_ms();
    std::int64_t at_ms = clock->now_ms();
    auto ex = co_await asio::this_coro::executor;
    std::optional<ApprovalList::Waiting> waiting = approvals->add(std::move(question), id_ms, at_ms, ex);
    ApprovalsStep step;
    // The list was full: the caller gets an error reply and no AskedApproval, so nothing waits and
    // nothing has to be removed.
    if (!waiting) {
        step.reply = http::rpc_error(call.id, http::RpcError{k_approvals_full_code, std::string(k_approvals_full_text)});
        co_return step;
    }
    log->info(fmt::format("Waiting for your OK on the phone: {}", what));
    step.asked = std::make_shared<AskedApproval>(std::move(clock), std::move(log), std::move(approvals),
                                                 std::move(*waiting), std::move(call.id), std::move(what),
                                                 std::move(input));
    co_return step;
}

}  // namespace

// Picks the wording by the exact, case-sensitive tool name; any other name falls through to "Use
// …" with the whole input as compact JSON. Missing fields show as empty text. shorten also folds
// line breaks, so a Bash command of "ls" and "pwd" on two lines reads "Run a command: ls pwd".
ApprovalQuestion approval_question(std::string_view tool_name, const json& input) {
    if (tool_name == "Bash") return {fmt::format("Run a command: {}", shorten(field(input, "command"), 160)),
                                     field(input, "description")};
    // Each side is folded to a single line by shorten, so the detail is two lines, the old text
    // after "-" and the new after "+".
    if (tool_name == "Edit")
        return {fmt::format("Edit {}", field(input, "file_path")),
                fmt::format("- {}\n+ {}", shorten(field(input, "old_string"), 600),
                            shorten(field(input, "new_string"), 600))};
    if (tool_name == "MultiEdit") {
        const json& edits = member(input, "edits");
        return {fmt::format("Edit {}", field(input, "file_path")),
                fmt::format("{} changes", edits.is_array() ? edits.size() : 0)};
    }
    if (tool_name == "Write")
        return {fmt::format("Write {}", field(input, "file_path")), shorten(field(input, "content"), 800)};
    if (tool_name == "NotebookEdit")
        return {fmt::format("Edit notebook {}", field(input, "notebook_path")),
                shorten(field(input, "new_source"), 600)};
    if (tool_name == "WebFetch") return {fmt::format("Open {}", field(input, "url")), ""};
    if (tool_name == "WebSearch") return {fmt::format("Search the web: {}", field(input, "query")), ""};
    return {fmt::format("Use {}", tool_name), shorten(compact(input), 600)};
}

std::optional<ApprovalList::Waiting> ApprovalList::add(ApprovalQuestion question, std::int64_t id_ms,
                                                       std::int64_t at_ms, asio::any_io_executor ex) {
    // The one slot holds an answer that comes before anyone receives, so answer() needn't find a
    // waiter in place.
    auto channel = std::make_shared<AnswerChannel>(ex, 1);
    return m_list.with([&](List& list) -> std::optional<Waiting> {
        // Checked under the same lock as the push below, so two calls at once can't both take the
        // last place. Answered entries count too until remove() takes them out.
        if (list.entries.size() >= k_approvals_waiting_limit) return std::nullopt;
        std::string id = list.ids.next("a", id_ms);
        list.entries.push_back(Entry{id, std::move(question), at_ms, channel});
        return Waiting{id, channel};
    });
}

// Can be called again for the same question: the second call finds no entry to erase and an empty
// channel, and gives nothing.
std::optional<bool> ApprovalList::remove(const Waiting& waiting) {
    return m_list.with([&](List& list) {
        std::erase_if(list.entries, [&](const Entry& e) { return e.id == waiting.id; });
        // Under the lock: no answer can slip in between the removal and this look.
        std::optional<bool> given;
        // The handler runs at once if an answer is buffered and not at all otherwise, which leaves
        // `given` empty.
        waiting.answer->try_receive([&](boost::system::error_code ec, bool allow) {
            if (!ec) given = allow;
        });
        return given;
    });
}

json ApprovalList::waiting() const {
    json list = json::array();
    m_list.with([&](const List& all) {
        for (const auto& e : all.entries)
            list.push_back({{"at", e.at}, {"detail", e.question.detail}, {"id", e.id}, {"what", e.question.what}});
    });
    return {{"waiting", std::move(list)}};
}

// The first answer wins. It empties the entry's sender, so a later "no" to a question already
// answered "yes" gives false and changes nothing. The entry itself stays listed until the waiting
// side removes it.
bool ApprovalList::answer(const std::string& id, bool allow) {
    return m_list.with([&](List& list) {
        for (auto& e : list.entries) {
            if (e.id != id) continue;
            if (!e.sender) return false;
            // Under the lock, so the waiting request can't take its entry out
            // between this send and its last look; the channel posts the
            // wake-up, it never runs the waiter here.
            auto sender = std::exchange(e.sender, nullptr);
            return sender->try_send(boost::system::error_code(), allow);
        }
        return false;
    });
}

AskedApproval::AskedApproval(std::shared_ptr<Clock> clock, std::shared_ptr<ActivityLog> log,
                             std::shared_ptr<ApprovalList> approvals, ApprovalList::Waiting waiting, json call_id,
                             std::string what, json input)
    : m_clock(std::move(clock)),
      m_log(std::move(log)),
      m_approvals(std::move(approvals)),
      m_waiting(std::move(waiting)),
      m_call_id(std::move(call_id)),
      m_what(std::move(what)),
      m_input(std::move(input)) {}

// Covers each way out that didn't reach a decision, such as a cancelled wait or an AskedApproval
// whose answer() was never run. The result of remove() is dropped here, as there is no call left
// to reply to.
AskedApproval::~AskedApproval() {
    if (m_settled) return;
    m_approvals->remove(m_waiting);
    m_log->info(fmt::format("No longer waiting for your OK, the agent stopped asking: {}", m_what));
}

Task<std::string> AskedApproval::answer() {
    // Empty when k_approval_wait_ms passes without an answer.
    auto answer = co_await receive_within<bool>(m_waiting.answer, m_clock, k_approval_wait_ms);
    // A wait cut short by the agent's hang-up is no answer at all: the
    // question goes as this ends, without a yes or no in the log.
    auto state = co_await asio::this_coro::cancellation_state;
    // Must come before m_settled is set: the throw leaves it false, so the destructor removes the
    // question and logs that the agent stopped asking.
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    // Needed even after a timeout: a yes sent between the end of the wait and this removal was
    // already reported as delivered, and comes back here.
    std::optional<bool> late = m_approvals->remove(m_waiting);
    // From here the destructor has nothing to do, so the question gets one closing log line.
    m_settled = true;
    // The received answer goes first, then the late one, then no: nothing received and a late true
    // allows, nothing at all denies.
    bool allowed = answer ? *answer : late.value_or(false);
    m_log->info(fmt::format("{} on the phone: {}", allowed ? "Allowed" : "Not allowed", m_what));
    co_return http::rpc_result(m_call_id, tool_result(m_input, allowed));
}

Task<ApprovalsStep> take_approvals_message(std::shared_ptr<Clock> clock, std::shared_ptr<ActivityLog> log,
                                           std::shared_ptr<ApprovalList> approvals, std::string body) {
    // A body that can't be read as a call goes the same way as the other methods, to the MCP
    // server below, which decides on the reply.
    auto call = http::read_rpc_call(body);
    if (call && call->method == "tools/call")
        co_return co_await ask_the_phone(std::move(clock), std::move(log), std::move(approvals), std::move(*call));
    ApprovalsStep step;
    step.reply = co_await http::serve_mcp_message(std::move(body), approvals_tool_server());
    co_return step;
}

Task<std::optional<std::string>> serve_approvals_mcp(std::shared_ptr<Clock> clock, std::shared_ptr<ActivityLog> log,
                                                     std::shared_ptr<ApprovalList> approvals, std::string body) {
    ApprovalsStep step = co_await take_approvals_message(std::move(clock), std::move(log), std::move(approvals),
                                                         std::move(body));
    if (!step.asked) co_return step.reply;
    // `step` lives in this coroutine's frame until the wait ends, which keeps the AskedApproval
    // alive while its answer() is suspended.
    co_return co_await step.asked->answer();
}

}  // namespace orvel
