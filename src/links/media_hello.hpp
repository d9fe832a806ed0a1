#pragma once
// GET /v1/orvel/media/hello: how the phone reaches this PC on the local
// network for its media features, and which AI apps this PC has.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/api.hpp"
#include "links/deps.hpp"
#include "backends/chatgpt/token.hpp"
#include "platform/adapters.hpp"

namespace orvel {

// Where the hello's facts come from. The route table fills in the probes of
// the layers above this one; tests put in their own.
struct MediaHelloSources {
    std::function<Result<std::vector<platform::AdapterAddress>>()> adapters = platform::adapter_addresses;
    // The Codex sign-in's e-mail: any value, even empty, means it is there.
    std::function<std::optional<std::string>()> codex_email = [] { return orvel::codex_email(); };
    // Whether the Claude Code command runs.
    std::function<bool()> claude_cli;
    std::string version;
};

// What the probes found, for the answer.
struct MediaHelloFacts {
    std::vector<platform::AdapterAddress> adapters;
    bool codex = false;
    bool claude_cli = false;
};

// The hello object: client_id, has, kind, lan (the private and shared-range
// IPv4 addresses of `facts.adapters`), name, version.
nlohmann::json media_hello_answer(const MediaHelloFacts& facts, bool use_claude_desktop, bool use_ollama,
                                  std::uint16_t port, const std::string& name, const std::string& version);

// The facts come from `deps.media_hello`.
Task<http::Reply> get_media_hello(LinksDeps deps, http::Request request);

}  // namespace orvel
