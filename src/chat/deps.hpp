#pragma once
// What the chat core works with: the backends a chat can be handed to, and
// the parts of the program the core and its own backends use.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "http/api.hpp"

namespace orvel {

class AppState;
class ActivityLog;
class Clock;
class ModelRegistry;
class SettingsStore;
class TypedMessages;
struct Endpoints;
namespace http { class Client; }

// What a backend gets of one request.
struct ChatCall {
    std::string name;     // the model's own name, past "backend/"
    nlohmann::json body;  // the whole request body, unchanged
    bool stream = false;
    // The body's text as the caller sent it, for a backend whose row takes it;
    // empty for the window's questions, which come as a document.
    std::string text;
};

// A backend's row holds what it works with; the core hands it only the call.
using ChatBackend = std::function<Task<http::Reply>(ChatCall)>;

struct BackendRow {
    std::string name;
    ChatBackend answer;
    // Whether the backend is handed the body's text too (one that passes it
    // on); others don't hold a copy of it while they run.
    bool takes_text = false;
};

// Every backend a chat can be handed to. A backend without a row is unknown:
// its prefix is not recognised and its list entries are passed over. The
// backends of higher layers join the core's own rows in the route table.
using BackendTable = std::vector<BackendRow>;

struct ChatDeps {
    std::shared_ptr<ModelRegistry> models;
    std::shared_ptr<ActivityLog> log;
    // The phone messages typed in already.
    std::shared_ptr<TypedMessages> typed_messages;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<const BackendTable> backends;
};

// What the backends that pass a chat on to an OpenAI-compatible server (the
// OpenAI API, a local Ollama) work with.
struct PassthroughDeps {
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<ActivityLog> log;
    std::shared_ptr<http::Client> client;
    std::shared_ptr<const Endpoints> endpoints;
};

ChatDeps chat_deps(const std::shared_ptr<AppState>& state, BackendTable backends);
PassthroughDeps passthrough_deps(const std::shared_ptr<AppState>& state);

}  // namespace orvel
