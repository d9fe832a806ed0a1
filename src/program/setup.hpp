#pragma once
// The set-up step: turns settings.json and identity.json into the one shared
// state, hands it to the shell, starts what runs for the life of the program
// and puts the tray icon up. Also the tray icon's two handlers.
//
// The runtime (src/core/async.hpp) is the program's own: made by the set-up
// step, kept in the Program beside the state so that every command finds
// both, stopped by app_finish when the event loop ends and never destroyed,
// because jobs on the blocking pool may still hand it their results while the
// process ends.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "http/api.hpp"
#include "shell/shell.hpp"
#include "platform/desktop.hpp"
#include "app/endpoints.hpp"
#include "program/app_main.hpp"
#include "program/program.hpp"

namespace orvel {

namespace platform { class SecretProtector; }
class AppState;
class Runtime;
class ShellEvents;

inline constexpr std::string_view k_settings_file = "settings.json";

inline constexpr std::string_view k_tray_id = "tray";
inline constexpr std::string_view k_tray_tooltip = "Orvel Desktop";
inline constexpr std::string_view k_tray_open = "open";
inline constexpr std::string_view k_tray_open_text = "Open Orvel Desktop";
inline constexpr std::string_view k_tray_quit = "quit";
inline constexpr std::string_view k_tray_quit_text = "Quit (stops answering the phone)";

// What the set-up step works with besides the shell.
struct SetupOptions {
    // Runs the program's tasks; must outlive everything started on it.
    Runtime* runtime = nullptr;
    // Protects the secrets of settings.json and identity.json.
    std::shared_ptr<platform::SecretProtector> secrets;
    // Started with "--minimized": the window stays hidden.
    bool minimized = false;
    // Start the local API server (restart_server on every IPv4 address) and
    // the relay bridge (restart_bridge); tests keep both on loopback.
    using Start = std::function<void(boost::asio::any_io_executor, const Program&)>;
    Start start_server;
    Start start_bridge;
    // Starts one model refresh in the background, after the other tasks;
    // unset, none starts, so tests of the step ask no model backend.
    Start start_model_refresh;
    // Opens the libraries of outgoing requests and of text past ASCII in the
    // background, soon after the set-up; unset, each opens on its first use
    // only. Tests of the step leave it unset: the sanitizers' leak check at
    // exit fails now and then on a pool thread that has just opened them.
    Start open_libraries;
    // The outside addresses; end-to-end tests point some at fakes.
    Endpoints endpoints = default_endpoints();
    // Where time comes from; none is the system's. End-to-end tests shorten waits.
    std::shared_ptr<Clock> clock;
    // The desktop that desktop automation drives; none is the system's. The
    // desktop scenario tests hand in a fake one.
    std::optional<platform::Desktop> desktop;
};

// The program's set-up step: the program's runtime, the current user's
// secret protection and the command line.
Result<void> app_setup(Shell& shell, Program& program);
Result<void> app_setup(Shell& shell, const SetupOptions& options, Program& program);

// The options of the program's own set-up step, for a program that runs the
// whole of it with a part replaced.
SetupOptions program_setup_options();

// After the event loop has ended: the state stops sending events to the shell
// and the runtime's threads stop, so nothing reaches the shell as it goes.
void app_finish(Program& program);

// The whole program's start on the shell `make_shell` makes, set up with
// `options()` (called on the event loop's thread when the window exists),
// the window's commands answered by the program's own hook-up. `program`
// must outlive the run.
AppStart program_start(Program& program, ShellFactory make_shell, std::function<SetupOptions()> options);

// When no PC id is stored yet, the one derived from this machine becomes it:
// saved, announced and logged. A stored id is kept even when it differs.
void adopt_machine_pc_id(AppState& state);
void adopt_machine_pc_id(AppState& state, const std::string& derived);

// Starts the tasks that run beside the server for the life of the program, in
// their order; keeps no handle to them. The update task ends the program
// through `shell` once an update is in place.
void start_background_tasks(Shell& shell, Runtime& runtime, const Program& program);

// The tray icon with its menu, icon and handlers.
TrayIcon make_tray_icon(const AppContext& context);

// "open" shows the window, "quit" ends the program with code 0; other ids
// are ignored.
void on_tray_menu(Shell& shell, const std::string& item_id);

// A left click shows the window once the button is released; every other
// event of the icon is ignored.
void on_tray_icon(Shell& shell, const TrayIconEvent& event);

}  // namespace orvel
