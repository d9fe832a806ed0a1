#pragma once
// What the window's commands work with: the parts of the program their
// bodies touch, and the Deps of the subsystems they hand work on to. The
// factory (deps.cpp) fills them from the program's state and the commands'
// services; the program's wiring makes them for each command.

#include <memory>

#include "backends/deps.hpp"
#include "links/deps.hpp"
#include "update/deps.hpp"

namespace orvel {

class ActivityLog;
class AppState;
class BridgeControl;
class Clock;
class DevicesStore;
class LinkCodesStore;
class ModelRegistry;
class ServerControl;
class SettingsStore;
class TwoStepVerification;
class WindowEvents;
struct CommandServices;
struct Endpoints;
namespace http { class Client; }
namespace platform { struct Desktop; }

struct CommandDeps {
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<ActivityLog> log;
    std::shared_ptr<Clock> clock;
    // The pending secret of two-step verification's set-up.
    std::shared_ptr<TwoStepVerification> two_step;
    std::shared_ptr<ModelRegistry> models;
    // The window, told when a model is switched on or off.
    std::shared_ptr<const WindowEvents> events;
    // The phones seen (devices.json).
    std::shared_ptr<DevicesStore> devices;
    // The link codes this PC gave other PCs, dropped with a forgotten PC.
    std::shared_ptr<LinkCodesStore> link_codes;
    // The local server's and the relay bridge's status.
    std::shared_ptr<ServerControl> server;
    std::shared_ptr<BridgeControl> bridge;
    // The connection test's and the account's calls.
    std::shared_ptr<http::Client> client;
    std::shared_ptr<const Endpoints> endpoints;
    // The desktop that opening a chat in Claude Desktop drives.
    std::shared_ptr<const platform::Desktop> desktop;

    // The other PCs, with the window's link requests and machines.
    LinksDeps links;
    // The model list's refresh and the ChatGPT sign-in.
    BackendDeps backends;
    // The update check and download, with the program's install lock.
    UpdateDeps update;
    // The Google Drive sign-in, with the window's Drive store.
    DriveDeps drive;
    // The relay bridge's restart when the program's wiring gave none.
    BridgeDeps relay;
};

// The parts of `state` (its client and desktop as they are now), with the
// stores of `services` that the subsystems share with the phone's routes.
CommandDeps command_deps(const std::shared_ptr<AppState>& state, const CommandServices& services);

}  // namespace orvel
