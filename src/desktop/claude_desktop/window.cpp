/*
 * Gets hold of Claude Desktop's window, launching the program if need be, and drives it with
 * simulated keys, clicks and the clipboard. open_in_claude shows the full path: take the lock, get
 * a window, bring it forward, then find the chat and click it. No state is kept here between
 * calls, but the clipboard, the held keys and the foreground window belong to the whole system, so
 * the order of steps matters. type_via_clipboard and typing_outcome are tied together by the error
 * prefix "clipboard: ".
 */
#include "desktop/claude_desktop/window.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "desktop/window_hands.hpp"

namespace orvel::desktop {
namespace {

constexpr std::string_view k_package_pattern = "*Claude*";
constexpr std::int64_t k_restore_wait_ms = 400;
constexpr std::int64_t k_focus_wait_ms = 400;

// Where Claude Desktop's program file may be, in the order tried; each only
// when its environment variable is set.
struct ProgramPlace {
    std::string_view variable;
    // Starts with a backslash because it is appended directly to the variable's value: "C:\Local"
    // gives "C:\Local\Programs\claude\claude.exe".
    std::string_view rest;
};
constexpr ProgramPlace k_program_places[] = {
    {"LOCALAPPDATA", "\\AnthropicClaude\\claude.exe"},
    {"LOCALAPPDATA", "\\Programs\\claude\\claude.exe"},
    {"ProgramFiles", "\\Claude\\claude.exe"},
};

std::optional<std::string> installed_program(platform::AppLauncher& launcher) {
    for (const auto& place : k_program_places) {
        auto base = launcher.environment(place.variable);
        if (!base) continue;
        std::string path = *base + std::string(place.rest);
        if (launcher.exists(path)) return path;
    }
    return std::nullopt;
}

// Starts Claude Desktop; the process is not tracked.
Result<void> start_claude(const DesktopDriver& driver) {
    auto& launcher = *driver.desktop.launcher;
    auto app_id = launcher.find_package_app(k_package_pattern);
    // A failed lookup ends the start here; only an empty id or a failed launch goes on to the
    // program files.
    if (!app_id) return tl::unexpected(app_id.error());
    std::string id = trim(decode_lossy(*app_id));
    // A package that can't be launched falls through to the program files.
    if (!id.empty() && launcher.launch_app(id)) return {};
    auto program = installed_program(launcher);
    if (!program) return tl::unexpected(std::string(k_claude_not_installed));
    auto started = launcher.start_program(*program);
    if (!started) return tl::unexpected(fmt::format("couldn't start Claude Desktop: {}", started.error()));
    return {};
}

}  // namespace

DesktopDriver driver_of(const DesktopDeps& deps) { return DesktopDriver{*deps.desktop, deps.clock}; }

Result<platform::WindowHandle> ensure_claude_window(const DesktopDriver& driver, StartClaude start) {
    if (auto window = find_claude_window(driver)) return *window;
    if (start == StartClaude::no) return tl::unexpected(std::string(k_claude_not_open));
    auto started = start_claude(driver);
    if (!started) return tl::unexpected(started.error());

    const std::int64_t since = driver.clock->steady_ms();
    // Looks before checking the time, so a window that appears during the last sleep is still
    // found. At exactly 45,000 ms elapsed it sleeps 500 ms and looks once more.
    for (;;) {
        if (auto window = find_claude_window(driver)) {
            // A fresh window lists its controls only once it has drawn them.
            driver.sleep_ms(k_claude_settle_ms);
            return *window;
        }
        if (driver.clock->steady_ms() - since > k_claude_start_wait_ms)
            return tl::unexpected(std::string(k_claude_did_not_open));
        driver.sleep_ms(k_claude_start_look_ms);
    }
}

Result<void> set_clipboard_text(const DesktopDriver& driver, std::string_view text) {
    return driver.desktop.clipboard->set_text_unmonitored(text);
}

std::optional<std::string> read_clipboard_text(const DesktopDriver& driver) {
    return driver.desktop.clipboard->read_text();
}

Result<void> type_via_clipboard(const DesktopDriver& driver, std::string_view text, const KeySequence& keys) {
    // Must be read before the text is replaced. When nothing could be read, nothing is put back
    // and `text` stays on the clipboard.
    auto earlier = read_clipboard_text(driver);
    auto placed = set_clipboard_text(driver, text);
    if (!placed) return tl::unexpected(fmt::format("clipboard: {}", placed.error()));
    // A failure is held until the end, so that the earlier text is restored either way.
    auto typed = keys(driver);
    // The target reads the clipboard as the keys arrive; give it time before
    // the person's own text goes back.
    driver.sleep_ms(k_restore_wait_ms);
    if (earlier) (void)set_clipboard_text(driver, *earlier);
    return typed;
}

Result<ScreenPoint> typing_point(const DesktopDriver& driver, platform::WindowHandle window,
                                 std::int32_t click_from_bottom) {
    if (auto box = prompt_box_center(driver, window)) return *box;
    auto rect = window_rect(driver, window);
    if (!rect) return tl::unexpected(std::string(k_window_not_found));
    // The sum is taken in 64 bits so that it can't overflow. Edges 100 and 1300 give x = 700; a
    // bottom of 900 with 80 to go up gives y = 820.
    return ScreenPoint{std::int32_t((std::int64_t(rect->left) + rect->right) / 2), rect->bottom - click_from_bottom};
}

Result<void> click_key(const DesktopDriver& driver, platform::Key key) {
    auto down = driver.desktop.input->key_down(key);
    if (!down) return down;
    return driver.desktop.input->key_up(key);
}

// Control is released whatever the click returned, or it would stay held for later input.
void control_click(const DesktopDriver& driver, platform::Key key) {
    (void)driver.desktop.input->key_down(platform::Key::control);
    (void)click_key(driver, key);
    (void)driver.desktop.input->key_up(platform::Key::control);
}

void bring_forward(const DesktopDriver& driver, platform::WindowHandle window, std::int64_t wait_ms) {
    (void)tap_alt(driver);
    focus_window(driver, window);
    driver.sleep_ms(wait_ms);
}

Result<void> click_sidebar_chat(const DesktopDriver& driver, platform::WindowHandle window, const std::string& title) {
    auto entry = find_sidebar_entry(driver, window, title);
    if (!entry) return tl::unexpected(entry.error());
    auto center = element_center(driver, entry->element);
    if (!center) return tl::unexpected(center.error());
    click_at(driver, center->x, center->y);
    return {};
}

Result<void> typing_outcome(Result<void> typed, std::string_view key_wording) {
    // The prefix must match the one type_via_clipboard writes, or clipboard errors would be worded
    // as key errors.
    if (typed || typed.error().starts_with("clipboard: ")) return typed;
    return tl::unexpected(fmt::format(fmt::runtime(key_wording), typed.error()));
}

Result<void> open_in_claude(const DesktopDriver& driver, WindowHands& hands, std::string title) {
    // Held until the function returns, so it covers the launch, the focus change and the click.
    auto held = hands.hold_claude_desktop();
    auto window = ensure_claude_window(driver, StartClaude::yes);
    if (!window) return tl::unexpected(window.error());
    bring_forward(driver, *window, k_focus_wait_ms);
    return click_sidebar_chat(driver, *window, title);
}

}  // namespace orvel::desktop
