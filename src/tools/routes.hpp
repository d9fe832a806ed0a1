#pragma once
// The routes of the tools: the MCP endpoint for agents on this PC, the
// phone's picture requests and answers, and the picture route.

#include <memory>

#include "core/async.hpp"
#include "http/api.hpp"
#include "tools/mcp.hpp"

namespace orvel::tools {

inline constexpr std::string_view k_agents_only_text = "Only for agents running on this PC.";

// POST /v1/orvel/tools/mcp: one JSON-RPC message as the raw body.
Task<http::Reply> post_tools_mcp(std::shared_ptr<ToolsContext> tools, http::Request request);
// GET /v1/orvel/pictures/wanted: the pictures the phone should draw.
Task<http::Reply> get_pictures_wanted(std::shared_ptr<ToolsContext> tools, http::Request request);
// POST /v1/orvel/pictures/done {"id", "image" | "error"}
Task<http::Reply> post_pictures_done(std::shared_ptr<ToolsContext> tools, http::Request request);
// POST /v1/orvel/image: a prompt (plain text or JSON) in, a PNG out.
Task<http::Reply> post_image(std::shared_ptr<ToolsContext> tools, http::Request request);

}  // namespace orvel::tools
