#pragma once
// The phone's way to the local AI tools (ComfyUI and the like), which listen
// on this PC's loopback address only: any request on
// /v1/orvel/media/tool/{port}/… is passed on to http://127.0.0.1:{port}/… and
// the tool's answer streamed back as it comes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "http/api.hpp"
#include "links/media_apps.hpp"

namespace orvel {

// One passed-on exchange, from the connection to the end of the answer.
inline constexpr std::chrono::seconds k_media_tool_limit{600};

// What the proxy adds as `Via` to each request it passes on.
inline constexpr std::string_view k_media_tool_via = "1.1 orvel";
// Redirects on a tool's own port followed for one request.
inline constexpr int k_tool_redirects = 5;

inline constexpr std::string_view k_not_a_tool = "That port isn't one of your AI tools.";
inline constexpr std::string_view k_nothing_on_port = "nothing on that port";

// A path's port as a decimal 16-bit number ("+" and leading zeros allowed).
std::optional<std::uint16_t> parse_tool_port(std::string_view text);

// Whether requests may be passed on to `port`: not a system port, not the
// API's own port `api_port`, not a sign-in's redirect listener.
bool tool_port_allowed(std::uint16_t port, std::uint16_t api_port);

// "http://127.0.0.1:{port}{rest}[?{query}]": `rest` is what follows
// "/v1/orvel/media/tool/{port}" in the path as it arrived (still
// percent-encoded), "/" when the path spells the port another way.
std::string tool_address(std::uint16_t port, std::string_view path, std::string_view query);

// Where a tool's redirect from `from` to `location` (absolute or relative)
// leads when it stays on the tool: http://127.0.0.1:{port}/…, without a
// fragment. None when it leaves it (another port, host or scheme) or doesn't
// parse.
std::optional<std::string> redirect_on_tool(std::uint16_t port, std::string_view from, std::string_view location);

// The answers when a body passed on to a tool breaks off: the phone stopped
// sending it (400), or the tool went away while taking it (502).
std::string upload_stopped_text(std::string_view reason);
std::string tool_broke_off_text(std::uint16_t port, std::string_view reason);

// Any method on /v1/orvel/media/tool/{port}/{*rest}. The body is passed on
// while it arrives, so an upload of any size is never held whole. Work
// queued with a POST on …/prompt gets its progress followed in `apps`.
Task<http::Reply> any_media_tool(LinksDeps deps, http::Request request);

}  // namespace orvel
