#pragma once
// What the links work with: the routes and helpers of the links name the
// parts of the program they use. The factories (links_deps.cpp) fill them
// from the program's state; the program fills in its own stores.

#include <filesystem>
#include <memory>

namespace orvel {

class ActivityLog;
class AppState;
class BridgeControl;
class Clock;
class DriveStore;
class LinkCodesStore;
class LinkState;
class MachinesStore;
class MediaApps;
class SettingsStore;
class WindowEvents;
struct Endpoints;
struct MediaHelloSources;
namespace http {
class Client;
class OwnConnections;
}  // namespace http
namespace platform { class SecretProtector; }

// The program's stores that the link routes keep; the program owns them.
struct LinkStores {
    // Link requests in both directions; they live as long as the program.
    std::shared_ptr<LinkState> links;
    // The person's other PCs (machines.json).
    std::shared_ptr<MachinesStore> machines;
    // The media apps' followers; a restarted server shares them.
    std::shared_ptr<MediaApps> media_apps;
    // What the media hello reports about this PC.
    std::shared_ptr<const MediaHelloSources> media_hello;
};

// What the link routes (files, other PCs, linking, the media apps) and the
// window's commands on other PCs work with.
struct LinksDeps {
    std::shared_ptr<ActivityLog> log;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<http::Client> client;
    std::shared_ptr<const Endpoints> endpoints;
    // The link codes this PC gave other PCs (link_codes.json).
    std::shared_ptr<LinkCodesStore> link_codes;
    // The window, told when a link request comes or a link is made.
    std::shared_ptr<const WindowEvents> events;
    // Where settings.json lives: its folder is this program's own data.
    std::shared_ptr<const std::filesystem::path> settings_path;
    // The protector of the secrets: its key file's folder is this program's
    // own data too.
    std::shared_ptr<platform::SecretProtector> secrets;
    std::shared_ptr<LinkState> links;
    std::shared_ptr<MachinesStore> machines;
    std::shared_ptr<MediaApps> media_apps;
    std::shared_ptr<const MediaHelloSources> media_hello;
};

// The parts of `state` (its client as it is now) with the program's `stores`.
LinksDeps links_deps(const std::shared_ptr<AppState>& state, LinkStores stores = {});

// What the Google Drive sign-in and its tokens work with.
struct DriveDeps {
    std::shared_ptr<ActivityLog> log;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<http::Client> client;
    std::shared_ptr<const Endpoints> endpoints;
    // The sign-in (gdrive.json).
    std::shared_ptr<DriveStore> drive;
};

// The parts of `state` (its client as it is now) with the program's `drive`.
DriveDeps drive_deps(const std::shared_ptr<AppState>& state, std::shared_ptr<DriveStore> drive);

// What the relay bridge works with.
struct BridgeDeps {
    std::shared_ptr<ActivityLog> log;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<Clock> clock;
    // The bridge's status and which task is current.
    std::shared_ptr<BridgeControl> bridge;
    // The program's own loopback connections, which the relayed requests are;
    // may be empty.
    std::shared_ptr<http::OwnConnections> own_connections;
};

// The parts of `state`, its own connections as they are now.
BridgeDeps bridge_deps(const std::shared_ptr<AppState>& state);

}  // namespace orvel
