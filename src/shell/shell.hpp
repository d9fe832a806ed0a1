#pragma once
// The desktop shell: the window "main" with the web front end, the tray icon
// and the event loop, behind one interface so that each platform needs only a
// small backend of its own (GTK here, none on a machine without a display).
//
// Window operations, emit and exit may be called from any thread: the shell
// queues them for its event loop. Hooks and tray handlers run on the loop's
// thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_config.hpp"
#include "core/events.hpp"
#include "core/result.hpp"
#include "platform/autostart.hpp"

namespace orvel {

class Shell;

// The event the page receives when files are dropped on the window.
inline constexpr std::string_view k_file_drop_event = "shell:file-drop";

// The payload of the file-drop event: the dropped files' paths and the drop
// point in physical pixels of the web view.
nlohmann::json file_drop_payload(const std::vector<std::string>& paths, double x, double y, double scale);

struct WindowEvent {
    enum class Kind { close_requested, other };
    Kind kind = Kind::other;
    // A handler sets it to keep the window from closing.
    bool prevent_close = false;
};

// Answers one command of the page; callable once, from any thread. The
// answer keeps its keys in the order they were written (some answers, like
// the window's state, have a fixed order).
using CommandReply = std::function<void(Result<nlohmann::ordered_json>)>;
using CommandHook =
    std::function<void(Shell&, const std::string& command, const nlohmann::json& args, CommandReply reply)>;
using WindowEventHook = std::function<void(Shell&, std::string_view label, WindowEvent&)>;
// Runs once, after the window exists and before any event is dispatched.
using SetupHook = std::function<Result<void>(Shell&)>;

struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    enum class State { up, down };
    Kind kind = Kind::click;
    Button button = Button::left;
    State state = State::up;
};

struct TrayIcon {
    std::string id;
    AppIcon icon;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = false;
    std::function<void(Shell&, const std::string& item_id)> on_menu;
    std::function<void(Shell&, const TrayIconEvent&)> on_icon;
};

// What the start-up code hands the shell.
struct ShellParts {
    AppContext context;
    SetupHook setup;
    WindowEventHook on_window_event;
    CommandHook on_command;
    // The start-at-login entry the window's commands switch on and off.
    std::shared_ptr<platform::Autostart> autostart;
};

class Shell : public EventSink {
public:
    explicit Shell(ShellParts parts);
    ~Shell() override = default;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    const AppContext& context() const { return m_parts.context; }
    bool has_window(std::string_view label) const { return find_window(context(), label) != nullptr; }

    // Queued for the event loop; an unknown label or a failing step is ignored.
    virtual void unminimize(std::string_view label) = 0;
    virtual void show(std::string_view label) = 0;
    virtual void hide(std::string_view label) = 0;
    virtual void focus(std::string_view label) = 0;

    // Puts an icon into the notification area; the shell keeps it until the
    // process ends. Called on the loop's thread (from the set-up step).
    virtual Result<void> add_tray(TrayIcon tray) = 0;

    // Ends the event loop; run() then gives `code`.
    virtual void exit(int code) = 0;

    // Creates the window, runs the set-up hook, then dispatches events until
    // exit is asked for. Gives the exit code. Call once, on the main thread.
    virtual int run() = 0;

    // Whether a real window exists (false on a machine without a display).
    virtual bool has_display() const = 0;

    // The application data folder the identifier names.
    std::filesystem::path app_data_dir() const;
    platform::Autostart* autostart() const { return m_parts.autostart.get(); }

protected:
    // Runs the set-up hook; its failure ends the process at once.
    void run_setup();
    // Hands a command of the page to the command hook; the reply reaches
    // `answer` exactly once.
    void dispatch_command(const std::string& command, const nlohmann::json& args, CommandReply answer);
    void dispatch_window_event(std::string_view label, WindowEvent& event);

private:
    ShellParts m_parts;
};

}  // namespace orvel
