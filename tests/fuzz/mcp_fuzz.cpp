// One JSON-RPC message of an agent on this PC, as both MCP servers take it,
// with a fake tool server behind: a message is answered exactly when it is a
// call (an object with an id), the answer is JSON-RPC 2.0 with the call's own
// id and either a result or an error, each method reaches what serves it, and
// a tool call hands its params over as they came. The message reader agrees
// with nlohmann's own reader on which texts are calls and on their ids.

#include <string>

#include "fuzz_support.hpp"
#include "http/json_rpc.hpp"
#include "json_support.hpp"

namespace {

using namespace orvel;
using json = nlohmann::json;

const json k_catalogue = {{"tools", json::array({{{"name", "echo"}, {"description", "Says it again."}}})}};

struct ToolCalls {
    int count = 0;
    json params;
};

ToolCalls g_calls;

Task<http::RpcOutcome> fake_call(json params) {
    ++g_calls.count;
    g_calls.params = params;
    // A call of a tool the server doesn't have is refused as a whole.
    if (params.is_object() && params.value("name", json()) == "missing")
        co_return tl::unexpected(http::RpcError{-32602, "No such tool"});
    co_return http::mcp_tool_content("echoed");
}

http::McpToolServer fake_server() {
    http::McpToolServer server;
    server.default_version = "2025-03-26";
    server.list = [] { return k_catalogue; };
    server.call = fake_call;
    return server;
}

std::optional<std::string> serve(std::string body) {
    static asio::io_context io;
    std::optional<std::string> reply;
    std::exception_ptr failure;
    asio::co_spawn(io, http::serve_mcp_message(std::move(body), fake_server()),
                   [&](std::exception_ptr e, std::optional<std::string> r) {
                       failure = e;
                       reply = std::move(r);
                   });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return reply;
}

// nlohmann's reader over the whole text, within the limits of a message.
std::optional<json> strict_call(std::string_view text) {
    fuzz::CountingReader counted;
    if (text.find('\0') != std::string_view::npos || !counted.read(text)) return std::nullopt;
    if (counted.items > http::k_json_item_limit || counted.deepest > http::k_json_depth_limit) return std::nullopt;
    json parsed = json::parse(text);
    if (!parsed.is_object() || !parsed.contains("id") || parsed["id"].is_null()) return std::nullopt;
    return parsed;
}

void check_answer(const http::RpcCall& call, const std::string& reply, const ToolCalls& calls) {
    json answer = json::parse(reply, nullptr, false);
    fuzz::expect(answer.is_object() && answer.value("jsonrpc", json()) == "2.0", "the answer is JSON-RPC 2.0");
    fuzz::expect(answer.contains("id") && answer["id"] == call.id, "the answer carries the call's id");
    fuzz::expect(answer.contains("result") != answer.contains("error"), "the answer has a result or an error");
    const bool tool_call = call.method == "tools/call";
    fuzz::expect(calls.count == (tool_call ? 1 : 0), "only a tool call reaches the tools");
    if (tool_call) fuzz::expect(fuzz::same_document(calls.params, call.params), "the tool gets the params as sent");
    if (call.method == "tools/list") fuzz::expect(answer["result"] == k_catalogue, "the list is the catalogue");
    if (call.method == "ping") fuzz::expect(answer["result"] == json::object(), "a ping gets an empty result");
    if (call.method == "initialize")
        fuzz::expect(answer["result"]["protocolVersion"].is_string(), "initialize names a protocol version");
    const bool known = tool_call || call.method == "tools/list" || call.method == "ping" || call.method == "initialize";
    if (!known) fuzz::expect(answer["error"]["code"] == -32601, "any other method is not found");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::text_of(data, size);
    auto call = http::read_rpc_call(body);
    auto strict = strict_call(body);
    fuzz::expect(call.has_value() == strict.has_value(), "both readers agree on what is a call");
    if (call) {
        fuzz::expect(fuzz::same_document(call->id, (*strict)["id"]), "both readers read the same id");
        auto method = strict->find("method");
        fuzz::expect(call->method == (method != strict->end() && method->is_string() ? method->get<std::string>() : ""),
                     "both readers read the same method");
    }
    g_calls = {};
    auto reply = serve(std::string(body));
    fuzz::expect(reply.has_value() == call.has_value(), "exactly a call is answered");
    if (reply) check_answer(*call, *reply, g_calls);
    return 0;
}
