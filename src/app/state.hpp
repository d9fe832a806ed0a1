#pragma once
// The one shared state of the running program: a few fixed parts, and one
// small store per concern, each owning its data and its lock.
//
// Locks: every store's lock is its own and private, held only inside the
// store's own methods for a copy or a change, never across co_await or I/O,
// and nothing done under it takes another store's lock, with one exception:
// the model list is changed inside a settings change, so that its switches
// and the setting `disabled` change together (see ModelRegistry). Window events and log
// lines are sent after the locks. Two locks exist to serialise a file and are
// held across its write: the settings store's save lock (the record's lock and
// the saved-account lock are taken inside it, each only for a copy), the
// devices store's lock around each read-change-write of devices.json, and the
// link codes store's lock around each read-change-write of link_codes.json.

#include <filesystem>
#include <memory>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/result.hpp"
#include "core/shared_run.hpp"
#include "platform/desktop.hpp"
#include "app/activity_log.hpp"
#include "app/devices.hpp"
#include "app/endpoints.hpp"
#include "app/link_codes.hpp"
#include "app/model_registry.hpp"
#include "app/services.hpp"
#include "app/settings.hpp"
#include "app/settings_store.hpp"
#include "app/twofa.hpp"
#include "app/typed_messages.hpp"
#include "app/window_events.hpp"

namespace orvel::http {
class Client;
class OwnConnections;
}  // namespace orvel::http
namespace orvel::platform { class SecretProtector; }

namespace orvel {

// Built once by the set-up step (tests build fresh ones), then shared by
// shared_ptr for the life of the process.
class AppState {
public:
    // `events` reaches the window (none: nothing is sent); `secrets` protects
    // the secrets of settings.json and defaults to the current user's; `clock`
    // defaults to the system's.
    AppState(std::shared_ptr<EventSink> events, std::filesystem::path settings_path,
             std::shared_ptr<http::Client> client, Settings settings,
             std::shared_ptr<platform::SecretProtector> secrets, std::shared_ptr<Clock> clock);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Fixed parts. The client and the outside addresses are set before the
    // state is shared; tests point them at fakes.
    const std::filesystem::path settings_path;
    const std::shared_ptr<Clock> clock;
    const std::shared_ptr<platform::SecretProtector> secrets;
    std::shared_ptr<http::Client> client;
    // The local ends of the program's own connections to loopback (the
    // client's and the bridge's replays): the server leaves them out of its
    // per-address share. Tests may leave it empty.
    std::shared_ptr<http::OwnConnections> own_connections;
    Endpoints endpoints = default_endpoints();
    // The desktop that desktop automation drives; tests load a fake one.
    platform::Desktop desktop = platform::system_desktop();
    // How the model refresh asks Claude Desktop and Claude Code.
    ClaudeModelProbes claude_probes;

    const WindowEvents& events() const { return m_events; }
    ActivityLog& log() { return m_log; }
    SettingsStore& settings() { return m_settings; }
    const SettingsStore& settings() const { return m_settings; }
    ModelRegistry& models() { return m_models; }
    DevicesStore& devices() { return m_devices; }
    const DevicesStore& devices() const { return m_devices; }
    // The link codes this PC gave other PCs (link_codes.json).
    LinkCodesStore& link_codes() { return m_link_codes; }
    const LinkCodesStore& link_codes() const { return m_link_codes; }
    TwoStepVerification& two_step() { return m_two_step; }
    ServerControl& server() { return m_server; }
    BridgeControl& bridge() { return m_bridge; }
    TypedMessages& typed_messages() { return m_typed_messages; }
    // The ChatGPT sign-in's renewal: one at a time, its outcome shared by
    // every call that needed it meanwhile.
    SharedRun<Result<Tokens>>& chatgpt_renewal() { return m_chatgpt_renewal; }

private:
    WindowEvents m_events;
    ActivityLog m_log;
    SettingsStore m_settings;
    ModelRegistry m_models;
    DevicesStore m_devices;
    LinkCodesStore m_link_codes;
    TwoStepVerification m_two_step;
    ServerControl m_server;
    BridgeControl m_bridge;
    TypedMessages m_typed_messages;
    SharedRun<Result<Tokens>> m_chatgpt_renewal;
};

// One part of the state, held on its own: it keeps the whole state alive, so
// what a subsystem keeps names only the parts it uses (its Deps).
template <class Part>
std::shared_ptr<Part> hold(const std::shared_ptr<AppState>& state, Part& part) {
    return std::shared_ptr<Part>(state, &part);
}

// A state with the given fixed parts and settings; everything else empty.
// `secrets` defaults to the current user's protector, `clock` to the system's.
std::shared_ptr<AppState> make_app_state(std::shared_ptr<EventSink> events, std::filesystem::path settings_path,
                                         std::shared_ptr<http::Client> client, Settings settings,
                                         std::shared_ptr<platform::SecretProtector> secrets = nullptr,
                                         std::shared_ptr<Clock> clock = nullptr);

}  // namespace orvel
