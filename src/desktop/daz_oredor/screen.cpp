/*
 * Finds the ChatGPT or Codex window among the desktop's top-level windows, reads its accessibility
 * elements and filters them down to the flat JSON list the phone shows. gpt_snapshot takes the
 * window lock and calls read_gpt_screen, which picks the window, wakes and lists its elements and
 * passes each to gpt_node; the nodes that survive go out together with the header texts. Starting
 * Codex is a separate step that takes no lock. Failures travel up as text in a Result, while an
 * element whose position, type or id can't be read is just left out.
 */
#include "desktop/daz_oredor/screen.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/text.hpp"
#include "desktop/claude_desktop/window.hpp"
#include "desktop/window_hands.hpp"

namespace orvel::desktop {
namespace {

// Control types the phone presses, in one table: a type is in it or not.
constexpr std::array<std::int32_t, 9> k_button_types = {
    control::k_button, 50005 /* hyperlink */, 50019 /* tab item */, control::k_list_item, 50024 /* tree item */,
    control::k_menu_item, 50013 /* radio button */, 50002 /* check box */, 50003 /* combo box */,
};
constexpr std::size_t k_runtime_id_parts = 33;
// Limits only the document text of an edit box; a text that comes from its value is returned
// whole.
constexpr std::size_t k_document_chars = 120'000;
// What the app's message box reads as while it is empty.
constexpr std::array<std::string_view, 3> k_placeholders = {"Do anything", "Message ChatGPT", "Ask anything"};
// Matched against the untrimmed name, case included and whatever the role: a text reading "Close"
// is dropped too, while "Close tab" stays.
constexpr std::array<std::string_view, 4> k_caption_buttons = {"Minimize", "Maximize", "Restore", "Close"};
// Must stay lower case, because image_path_of lowers the path before this is searched for in it.
constexpr std::string_view k_codex_package_mark = "openai.codex";
// A Codex window beats any ChatGPT window whatever their sizes.
constexpr std::int64_t k_codex_bonus = 1'000'000'000'000;
// The header band: near the window's top, right of the sidebar.
constexpr std::int32_t k_header_height = 110;
constexpr std::int32_t k_sidebar_width = 300;
constexpr std::string_view k_renderer_class = "Chrome_RenderWidgetHostHWND";

template <class List>
bool listed(const List& list, const typename List::value_type& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The control type decides first, so a list item that also scrolls is still a "button". Only other
// types are asked whether they scroll, and a failed answer counts as no.
std::optional<std::string> role_of(const platform::ElementRef& element, std::int32_t type) {
    if (type == control::k_edit) return "edit";
    if (listed(k_button_types, type)) return "button";
    if (type == control::k_text) return "text";
    auto scrollable = element->vertically_scrollable();
    if (scrollable && *scrollable) return "scroll";
    return std::nullopt;
}

// The lower-cased program path of a window's process; empty when unknown.
std::string image_path_of(const DesktopDriver& driver, platform::WindowHandle window) {
    auto& windows = *driver.desktop.windows;
    auto pid = windows.process_id(window);
    if (!pid) return {};
    auto path = windows.process_image_path(*pid);
    return path ? to_lower_ascii(decode_lossy(*path)) : std::string();
}

// "c:\apps\codex.exe" gives "codex.exe"; a path without a backslash comes back whole, so an
// unknown, empty path matches no program name.
std::string windows_file_name_of(std::string_view path) {
    auto slash = path.rfind('\\');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

nlohmann::json to_json_value(const GptNode& node) {
    return {{"id", node.id},         {"order", node.order}, {"role", node.role},   {"text", node.text},
            {"value", node.value},   {"enabled", node.enabled}, {"left", node.left}, {"top", node.top},
            {"width", node.width},   {"height", node.height}};
}

std::optional<std::string> runtime_id_text(const platform::ElementRef& element) {
    auto id = element->runtime_id();
    if (!id || id->size() > k_runtime_id_parts) return std::nullopt;
    return fmt::format("{}", fmt::join(*id, "."));
}

std::string element_value(const platform::ElementRef& element) {
    auto value = element->value();
    if (value) return *value;
    // This kind of failure ends with the empty text; the other kinds go on to try the document
    // text.
    if (value.error().kind == platform::PatternFailure::failed) return {};
    auto text = element->document_text();
    if (!text) return {};
    std::string shown = take_chars(*text, k_document_chars);
    std::string name = element->name().value_or(std::string());
    // Both tests are needed: the text must repeat the box's own name, and that name must be a
    // known placeholder. A box named "Ask anything" that holds "hello" gives "hello", but one
    // whose text is "Ask anything" plus a line break counts as empty.
    if (trim(shown) == name && listed(k_placeholders, std::string_view(name))) return {};
    return shown;
}

std::optional<GptNode> gpt_node(const platform::ElementRef& element, std::int64_t order) {
    auto offscreen = element->is_offscreen();
    // An unreadable flag counts as off screen, so the phone gets no control whose visibility is
    // unknown.
    if (!offscreen || *offscreen) return std::nullopt;
    auto rect = element->bounding_rect();
    if (!rect || rect->left >= rect->right || rect->top >= rect->bottom) return std::nullopt;
    auto type = element->control_type();
    if (!type) return std::nullopt;
    auto role = role_of(element, *type);
    if (!role) return std::nullopt;
    std::string name = element->name().value_or(std::string());
    // Only boxes and scroll areas are worth showing without a name.
    if (trim(name).empty() && *role != "edit" && *role != "scroll") return std::nullopt;
    if (listed(k_caption_buttons, std::string_view(name))) return std::nullopt;
    // A failed read is treated like a password box, since guessing wrong here would send a secret
    // to the phone.
    auto password = element->is_password();
    if (!password || *password) return std::nullopt;
    auto id = runtime_id_text(element);
    if (!id) return std::nullopt;

    GptNode node;
    node.id = std::move(*id);
    node.order = order;
    node.role = std::move(*role);
    node.text = std::move(name);
    if (node.role == "edit") node.value = element_value(element);
    node.enabled = element->is_enabled().value_or(false);
    node.left = rect->left;
    node.top = rect->top;
    // Subtracted in 64 bits because the difference of two int32 edges can overflow, which is
    // undefined for signed numbers. Edges -8 and 1912 give a width of 1920.
    node.width = std::int32_t(std::int64_t(rect->right) - rect->left);
    node.height = std::int32_t(std::int64_t(rect->bottom) - rect->top);
    return node;
}

std::string window_text(platform::WindowHandle window) { return std::to_string(std::int64_t(window)); }

// Scores each candidate by its area and keeps the best. A 1000 by 800 ChatGPT window scores
// 800,000, while a Codex package window of 200 by 100 scores 1,000,000,020,000 and wins. A window
// whose path or rectangle can't be read is passed over.
Result<platform::WindowHandle> find_gpt_window(const DesktopDriver& driver) {
    auto& windows = *driver.desktop.windows;
    std::optional<platform::WindowHandle> best;
    std::int64_t best_score = 0;
    for (auto window : windows.top_level_windows()) {
        std::string path = image_path_of(driver, window);
        std::string file = windows_file_name_of(path);
        if (file != "chatgpt.exe" && file != "codex.exe") continue;
        if (!windows.is_visible(window) || windows.title_length(window) <= 0) continue;
        auto rect = windows.window_rect(window);
        if (!rect) continue;
        std::int64_t score = (std::int64_t(rect->right) - rect->left) * (std::int64_t(rect->bottom) - rect->top);
        if (path.find(k_codex_package_mark) != std::string::npos) score += k_codex_bonus;
        // ">=": among equal scores the later window wins.
        if (!best || score >= best_score) {
            best = window;
            best_score = score;
        }
    }
    if (!best) return tl::unexpected(std::string(k_gpt_not_open));
    return *best;
}

// Looser than find_gpt_window, as it asks for neither a title nor a program name: a Codex window
// that has no title yet already counts as open, so no second start is made.
bool codex_window_open(const DesktopDriver& driver) {
    auto& windows = *driver.desktop.windows;
    auto all = windows.top_level_windows();
    return std::any_of(all.begin(), all.end(), [&](platform::WindowHandle window) {
        return windows.is_visible(window) &&
               image_path_of(driver, window).find(k_codex_package_mark) != std::string::npos;
    });
}

// False means a window was already open, true that this call started one, and an error that the
// script failed or no window came in time. It blocks for up to 60 sleeps of 500 ms, 30 seconds,
// plus 4 seconds to settle; a window seen at the third look costs 1.5 + 4 = 5.5 seconds of sleep.
Result<bool> start_codex_if_absent(const DesktopDriver& driver) {
    if (codex_window_open(driver)) return false;
    auto ran = driver.desktop.launcher->run_start_script(codex_start_script());
    if (!ran) return tl::unexpected(ran.error());
    for (int look = 0; look < k_codex_looks; ++look) {
        driver.sleep_ms(k_codex_look_ms);
        if (codex_window_open(driver)) {
            // A fresh window lists its controls only once it has drawn them.
            driver.sleep_ms(k_codex_settle_ms);
            return true;
        }
    }
    return tl::unexpected(std::string(k_codex_did_not_open));
}

Result<std::vector<platform::ElementRef>> collect_gpt_elements(const DesktopDriver& driver,
                                                               platform::AutomationSession& session,
                                                               platform::WindowHandle window) {
    // The app's web renderer builds its accessibility tree only once someone
    // asks a renderer window for it; whether that worked shows in the listing.
    for (const auto& child : driver.desktop.windows->child_windows(window))
        if (child.class_name.find(k_renderer_class) != std::string::npos)
            (void)driver.desktop.windows->wake_accessibility(child.handle);
    auto root = session.element_from_window(window);
    if (!root) return tl::unexpected(root.error());
    auto all = session.descendants(*root);
    if (!all) return tl::unexpected(all.error());
    std::vector<platform::ElementRef> out;
    out.reserve(all->size());
    // Elements that couldn't be fetched are closed up here, so a node's order counts only the
    // fetched ones.
    for (auto& fetched : *all)
        if (fetched) out.push_back(std::move(*fetched));
    return out;
}

// With the window's corner at left 100, top 50, a text must start above 160 and right of 400, both
// limits excluded. The sums are 64-bit so that an edge near the int32 limit can't overflow. Texts
// keep the order of the nodes, and none at all gives the empty text.
std::string gpt_context(const DesktopDriver& driver, platform::WindowHandle window, const std::vector<GptNode>& nodes) {
    // An unreadable rectangle becomes all zeros, which measures the header band from the screen's
    // origin instead of failing the snapshot.
    auto rect = driver.desktop.windows->window_rect(window).value_or(platform::ScreenRect{});
    std::vector<std::string> lines;
    for (const auto& node : nodes)
        if (node.role == "text" && node.top < std::int64_t(rect.top) + k_header_height &&
            node.left > std::int64_t(rect.left) + k_sidebar_width)
            lines.push_back(node.text);
    return fmt::format("{}", fmt::join(lines, "\n"));
}

Result<nlohmann::json> read_gpt_screen(const DesktopDriver& driver) {
    // Declared before the elements, so the session is still open while gpt_node queries them and
    // is closed only after they are released.
    auto session = driver.desktop.automation->open_session();
    if (!session) return tl::unexpected(session.error());
    auto window = find_gpt_window(driver);
    if (!window) return tl::unexpected(window.error());
    auto elements = collect_gpt_elements(driver, **session, *window);
    if (!elements) return tl::unexpected(elements.error());
    std::vector<GptNode> nodes;
    for (std::size_t i = 0; i < elements->size(); ++i)
        if (auto node = gpt_node((*elements)[i], std::int64_t(i))) nodes.push_back(std::move(*node));
    // Having no nodes is an error rather than an empty screen, so the phone gets advice on turning
    // accessibility on.
    if (nodes.empty()) return tl::unexpected(std::string(k_gpt_no_controls));
    nlohmann::json listed_nodes = nlohmann::json::array();
    for (const auto& node : nodes) listed_nodes.push_back(to_json_value(node));
    return nlohmann::json{
        {"window", window_text(*window)}, {"context", gpt_context(driver, *window, nodes)}, {"nodes", listed_nodes}};
}

// The lock is a plain std::mutex, so a thread that already holds it must call read_gpt_screen
// instead; locking it again here could block for ever.
Result<nlohmann::json> gpt_snapshot(const DesktopDriver& driver, WindowHands& hands) {
    // A holder that failed has released the lock on its way out, so a fault
    // in one request never locks the phone out of the app for the run.
    auto held = hands.hold_gpt_window();
    return read_gpt_screen(driver);
}

}  // namespace orvel::desktop
