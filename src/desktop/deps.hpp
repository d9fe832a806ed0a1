#pragma once
// What the desktop AI apps' routes and helpers work with: the parts of the
// program they use, each held on its own.

#include <memory>

namespace orvel {

class ActivityLog;
class AppState;
class ApprovalList;
class Clock;
class SessionLaunches;
class SettingsStore;
namespace platform { struct Desktop; }
namespace desktop {
class WindowHands;
struct ClaudeDesktopMemory;
}  // namespace desktop

struct DesktopDeps {
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<ActivityLog> log;
    std::shared_ptr<Clock> clock;
    // The desktop that desktop automation drives.
    std::shared_ptr<const platform::Desktop> desktop;
    // The locks on Claude Desktop's and the GPT apps' windows, shared with
    // the window's commands.
    std::shared_ptr<desktop::WindowHands> hands;
    // Sends into one Claude Code chat wait for each other across requests
    // and the window's commands.
    std::shared_ptr<SessionLaunches> cli_launches;
    // The questions of agents waiting for the phone.
    std::shared_ptr<ApprovalList> approvals;
    // Call-backs, the last usage figure and the delivery gate of Claude Desktop.
    std::shared_ptr<desktop::ClaudeDesktopMemory> claude;
};

// The state's parts with the program's stores beside them; a store left
// empty is one the caller doesn't use.
DesktopDeps desktop_deps(const std::shared_ptr<AppState>& state, std::shared_ptr<desktop::WindowHands> hands,
                         std::shared_ptr<SessionLaunches> cli_launches = nullptr,
                         std::shared_ptr<ApprovalList> approvals = nullptr,
                         std::shared_ptr<desktop::ClaudeDesktopMemory> claude = nullptr);

}  // namespace orvel
