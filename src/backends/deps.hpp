#pragma once
// What the backends work with: the model list's refresh, the Ollama routes,
// and the ChatGPT sign-in, its tokens and its chats.

#include <memory>

#include "core/result.hpp"
#include "core/shared_run.hpp"
#include "app/settings.hpp"

namespace orvel {

class AppState;
class ActivityLog;
class Clock;
class ModelRegistry;
class SettingsStore;
class WindowEvents;
struct ClaudeModelProbes;
struct Endpoints;
namespace http { class Client; }

// The ChatGPT sign-in's renewal: one at a time, its outcome shared by every
// call that needed it meanwhile.
using ChatGptRenewal = SharedRun<Result<Tokens>>;

// What the ChatGPT account's tokens need: the stored sign-in (a setting),
// the token endpoint, the renewal, and the log that hears of a renewal that
// couldn't be saved.
struct ChatGptAccount {
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<http::Client> client;
    std::shared_ptr<const Endpoints> endpoints;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<ChatGptRenewal> renewal;
    std::shared_ptr<ActivityLog> log;
};

struct BackendDeps {
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<ModelRegistry> models;
    std::shared_ptr<const WindowEvents> events;
    std::shared_ptr<ActivityLog> log;
    std::shared_ptr<http::Client> client;
    std::shared_ptr<const Endpoints> endpoints;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<ChatGptRenewal> chatgpt_renewal;
    // How the model refresh asks Claude Desktop and Claude Code.
    std::shared_ptr<const ClaudeModelProbes> claude_probes;
};

BackendDeps backend_deps(const std::shared_ptr<AppState>& state);

// The account's part of `deps`.
ChatGptAccount chatgpt_account(const BackendDeps& deps);

}  // namespace orvel
