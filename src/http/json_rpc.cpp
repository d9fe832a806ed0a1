/*
 * Turns the text of one JSON-RPC message into the text of its answer. serve_mcp_message parses the
 * body through read_rpc_call, picks a branch by method name and wraps what the McpToolServer
 * callbacks give back with rpc_result or rpc_error, which echo the caller's id. rpc_http_answer
 * then puts that text, or its absence, into a response. No state is kept between messages, so a
 * tool call works without an earlier "initialize".
 */
#include "http/json_rpc.hpp"

#include <fmt/format.h>

namespace orvel::http {

namespace {

using nlohmann::json;

// The default error handler throws on invalid UTF-8, so one bad byte in a tool's text would cost
// the whole answer.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::optional<RpcCall> read_rpc_call(std::string_view body) {
    // A message is a call and its arguments: the cap of the open routes fits
    // it, and a flood of tiny values stays a few megabytes.
    auto parsed = parse_json_within(body, k_json_item_limit);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto id = parsed->find("id");
    // An id of 0 or "" is still an id and gets an answer.
    if (id == parsed->end() || id->is_null()) return std::nullopt;
    RpcCall call;
    call.id = std::move(*id);
    auto method = parsed->find("method");
    // An empty method matches no branch in serve_mcp_message, so a numeric one ends as -32601.
    if (method != parsed->end() && method->is_string()) call.method = method->get<std::string>();
    auto params = parsed->find("params");
    if (params != parsed->end()) call.params = std::move(*params);
    return call;
}

std::string rpc_result(const json& id, json result) {
    return compact({{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

std::string rpc_no_such_method(const json& id, std::string_view method) {
    return rpc_error(id, RpcError{-32601, fmt::format("No such method: {}", method)});
}

std::string rpc_error(const json& id, const RpcError& error) {
    json body = {{"code", error.code}, {"message", error.message}};
    return compact({{"error", std::move(body)}, {"id", id}, {"jsonrpc", "2.0"}});
}

json mcp_initialize_result(const json& params, std::string_view default_version) {
    json version = std::string(default_version);
    if (params.is_object()) {
        auto asked = params.find("protocolVersion");
        if (asked != params.end() && asked->is_string()) version = *asked;
    }
    return {{"capabilities", {{"tools", json::object()}}},
            {"protocolVersion", std::move(version)},
            {"serverInfo", {{"name", "orvel"}, {"version", "1"}}}};
}

json mcp_tool_content(std::string text, bool failed) {
    // json::array is explicit because a brace list made up only of string-led pairs would become
    // an object.
    json result = {{"content", json::array({{{"text", std::move(text)}, {"type", "text"}}})}};
    if (failed) result["isError"] = true;
    return result;
}

// Both parameters are taken by value so that they live in the coroutine's frame across the wait
// for the tool.
Task<std::optional<std::string>> serve_mcp_message(std::string body, McpToolServer server) {
    auto call = read_rpc_call(body);
    if (!call) co_return std::nullopt;
    if (call->method == "ping") co_return rpc_result(call->id, json::object());
    if (call->method == "initialize")
        co_return rpc_result(call->id, mcp_initialize_result(call->params, server.default_version));
    if (call->method == "tools/list") co_return rpc_result(call->id, server.list());
    if (call->method == "tools/call") {
        RpcOutcome outcome = co_await server.call(std::move(call->params));
        // Only a refusal lands here; a tool that ran and failed arrives as a result marked
        // isError.
        if (!outcome) co_return rpc_error(call->id, outcome.error());
        co_return rpc_result(call->id, std::move(*outcome));
    }
    co_return rpc_no_such_method(call->id, call->method);
}

Response rpc_http_answer(std::optional<std::string> reply, int no_reply_status) {
    if (!reply) return empty_response(no_reply_status);
    Response response;
    response.status = 200;
    response.headers.set("content-type", "application/json");
    response.body = std::move(*reply);
    return response;
}

}  // namespace orvel::http
