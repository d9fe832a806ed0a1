#pragma once
// What the local API's server, its access guard and its core routes work
// with: each names only the parts of the program it touches.

#include <memory>

namespace orvel {

namespace http { class OwnConnections; }
class ActivityLog;
class AppState;
class Clock;
class DevicesStore;
class LinkCodesStore;
class ServerControl;
class SettingsStore;
class TwoStepVerification;
class WindowEvents;

// The access check in front of every route.
struct GuardDeps {
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<DevicesStore> devices;
    // The codes of the linked PCs.
    std::shared_ptr<LinkCodesStore> link_codes;
    std::shared_ptr<ActivityLog> log;
    std::shared_ptr<Clock> clock;
};

// The server task, its router and the guard in it.
struct ServerDeps {
    GuardDeps guard;
    // The server's status and stop.
    std::shared_ptr<ServerControl> server;
    // Left out of the per-address share; may be empty.
    std::shared_ptr<http::OwnConnections> own_connections;
};

// The core routes: pairing, the phone's devices and the pictures made here.
struct ApiDeps {
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<DevicesStore> devices;
    std::shared_ptr<TwoStepVerification> two_step;
    std::shared_ptr<ActivityLog> log;
    std::shared_ptr<const WindowEvents> events;
    std::shared_ptr<Clock> clock;
};

GuardDeps guard_deps(const std::shared_ptr<AppState>& state);
ServerDeps server_deps(const std::shared_ptr<AppState>& state);
ApiDeps api_deps(const std::shared_ptr<AppState>& state);

}  // namespace orvel
