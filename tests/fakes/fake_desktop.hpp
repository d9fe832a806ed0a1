#pragma once
// An in-memory desktop behind the platform's desktop facilities: windows of
// made-up processes, each with a tree of controls; a cursor whose clicks hit
// the smallest visible control under it; keys that go to the focused control;
// a clipboard; an app launcher; and a log of every made-up input.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop.hpp"

namespace orvel::test {

// One control. A pattern is supported when its member is set.
struct FakeNode {
    std::string name;
    std::int32_t control_type = 0;
    std::string localized_type;
    platform::ScreenRect rect;
    bool offscreen = false;
    bool enabled = true;
    bool password = false;
    std::vector<std::int32_t> runtime_id;
    // Faults: the property reads fail, or the element can't be fetched.
    bool unreadable = false;
    bool unfetchable = false;

    std::function<platform::PatternResult<void>()> on_invoke;
    std::optional<std::string> value;
    std::optional<std::string> text;
    std::optional<bool> vertically_scrollable;
    std::function<platform::PatternResult<void>(double vertical)> on_scroll;
    std::function<platform::PatternResult<void>(platform::PageStep step)> on_page_scroll;
    bool scroll_item = false;
    std::optional<bool> selected;
    std::optional<bool> toggled;
    // A click on it; without one, a click invokes it.
    std::function<void()> on_click;
    // Ctrl+V puts the clipboard's files here when it holds files.
    std::vector<std::filesystem::path> attached;
    bool all_selected = false;
    // Taking the focus does nothing.
    bool refuses_focus = false;
};
using FakeNodePtr = std::shared_ptr<FakeNode>;

struct FakeWindow {
    platform::WindowHandle handle = 0;
    std::uint32_t process_id = 0;
    std::string image_path;
    std::string title;
    platform::ScreenRect rect;
    bool rect_unreadable = false;
    bool visible = true;
    bool minimised = false;
    // The controls in tree order, read afresh on every listing.
    std::function<std::vector<FakeNodePtr>()> tree;
};

class FakeDesktop : public std::enable_shared_from_this<FakeDesktop> {
public:
    static std::shared_ptr<FakeDesktop> make();

    // The facilities, all backed by this desktop.
    platform::Desktop desktop();

    // Held by every facility call and by the apps scripted on this desktop.
    std::recursive_mutex& lock() { return m_lock; }

    platform::WindowHandle add_window(FakeWindow window);
    FakeWindow* window(platform::WindowHandle handle);
    void remove_window(platform::WindowHandle handle);

    // Runs before each listing of the top-level windows (an app that is
    // starting shows its window then).
    std::function<void()> before_listing;
    // Keys and wheel turns an app handles itself; true when it did.
    std::function<bool(platform::Key key, bool control)> on_key;
    std::function<void(std::int32_t x, std::int32_t y, std::int32_t delta)> on_wheel;

    // The clipboard.
    std::optional<std::string> clipboard_text;
    std::vector<std::filesystem::path> clipboard_files;
    std::optional<std::string> clipboard_fault;  // set_text fails with this
    int clipboard_writes = 0;

    // The launcher.
    std::string package_app_id;  // what the lookup prints; empty: no package
    std::optional<std::string> package_lookup_fault;
    bool launch_app_fails = false;
    std::map<std::string, std::string> environment;
    std::set<std::string> files;
    std::vector<std::string> launched;  // "app ID" or "program PATH"
    std::function<void()> on_started;
    // PowerShell scripts run through the launcher, and what they do here.
    std::vector<std::string> scripts;
    std::optional<std::string> script_fault;
    std::function<void(const std::string& script)> on_script;
    // Child windows whose accessibility was woken, in order.
    std::vector<platform::WindowHandle> woken;

    // Input.
    std::optional<std::string> input_fault;  // every key fails with this
    std::int32_t cursor_x = 0;
    std::int32_t cursor_y = 0;
    FakeNodePtr focused;
    std::optional<platform::WindowHandle> foreground;
    // Bringing a window to the front does nothing (a locked session).
    bool front_refused = false;
    std::vector<std::string> input_log;

    // The accessibility element of a control, as a listing gives it.
    platform::ElementRef element(FakeNodePtr node);

    // The input log, the clipboard and the windows as JSON.
    nlohmann::json report();

    // The facilities' own operations (the adapters call these).
    std::vector<platform::WindowHandle> list_windows();
    void click();
    void wheel(std::int32_t delta);
    Result<void> key(platform::Key key, bool down);

private:
    FakeDesktop() = default;
    FakeNodePtr hit_test();
    void paste(const FakeNodePtr& target);

    std::recursive_mutex m_lock;
    std::vector<FakeWindow> m_windows;
    platform::WindowHandle m_next_handle = 0x1000;
    bool m_control = false;
};

std::string key_name(platform::Key key);

}  // namespace orvel::test
