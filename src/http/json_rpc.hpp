#pragma once
// The JSON-RPC framing that both MCP servers for agents on this PC speak: one
// message per HTTP POST, one answer (or none) in the HTTP answer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <tl/expected.hpp>

#include "core/async.hpp"
#include "http/api.hpp"

namespace orvel::http {

// A message that wants an answer.
struct RpcCall {
    nlohmann::json id;
    std::string method;     // empty when missing or not text
    nlohmann::json params;  // null when missing
};

// Nothing for text that isn't JSON (or holds more values than
// `k_json_item_limit`), a value that isn't an object (a batch too) and a
// notification (no id, or a null one): none of them is answered.
std::optional<RpcCall> read_rpc_call(std::string_view body);

// The answers, compact with sorted keys (invalid UTF-8 replaced).
std::string rpc_result(const nlohmann::json& id, nlohmann::json result);
std::string rpc_no_such_method(const nlohmann::json& id, std::string_view method);

// A call refused as a whole, answered as a JSON-RPC error.
struct RpcError {
    int code = -32000;
    std::string message;
};
std::string rpc_error(const nlohmann::json& id, const RpcError& error);

// What a tool call came to: its result, or a refusal of the call.
using RpcOutcome = tl::expected<nlohmann::json, RpcError>;

// The result of "initialize": the caller's protocol version when it sent one
// as text, else `default_version`.
nlohmann::json mcp_initialize_result(const nlohmann::json& params, std::string_view default_version);

// A tool's result: its one text, and `isError` only when it failed.
nlohmann::json mcp_tool_content(std::string text, bool failed = false);

// What a server that offers only tools answers besides the framing.
struct McpToolServer {
    std::string default_version;
    // The result of "tools/list".
    std::function<nlohmann::json()> list;
    // The result of "tools/call" for its params (null when missing), or the
    // error it is refused with.
    std::function<Task<RpcOutcome>(nlohmann::json params)> call;
};

// One message in, at most one answer out: "ping", "initialize", "tools/list"
// and "tools/call" are served, any other method gets -32601, and a message
// that read_rpc_call turns away gets nothing.
Task<std::optional<std::string>> serve_mcp_message(std::string body, McpToolServer server);

// The HTTP answer to one message: the reply as JSON, or `no_reply_status`
// with an empty body when there is none.
Response rpc_http_answer(std::optional<std::string> reply, int no_reply_status);

}  // namespace orvel::http
