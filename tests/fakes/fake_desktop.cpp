/*
 * Puts one shared in-memory desktop behind the platform's interfaces. Facility calls reach the
 * desktop's state, and most inputs leave a line in input_log. Opening a session leads to root
 * elements for windows, and from there to elements that wrap the test's own nodes. Clicks go
 * through a hit test to a node's callbacks, and keys end in the focused node's text or
 * attachments. Every scripted callback runs with the desktop's lock held, so the lock must stay
 * recursive for callbacks to call back into the desktop.
 */
#include "fakes/fake_desktop.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace orvel::test {
namespace {

using platform::AutomationError;
using platform::PatternFailure;
using platform::PatternResult;
using Lock = std::lock_guard<std::recursive_mutex>;

AutomationError unsupported() { return {PatternFailure::not_supported, "the control doesn't support that"}; }

std::string unreadable_text() { return "the element isn't available any more"; }

// A live view of one node: it shares the node instead of copying it, so a change made by the test
// shows in the next read. Property reads go through read() and honour `unreadable`; pattern calls
// look at whether their member is set and ignore that flag.
class FakeElement final : public platform::UiElement {
public:
    FakeElement(std::shared_ptr<FakeDesktop> desktop, FakeNodePtr node)
        : m_desktop(std::move(desktop)), m_node(std::move(node)) {}

    const FakeNodePtr& node() const { return m_node; }

    Result<std::string> name() override { return read(m_node->name); }
    Result<std::int32_t> control_type() override { return read(m_node->control_type); }
    Result<std::string> localized_control_type() override { return read(m_node->localized_type); }
    Result<platform::ScreenRect> bounding_rect() override { return read(m_node->rect); }
    Result<bool> is_offscreen() override { return read(m_node->offscreen); }
    Result<bool> is_enabled() override { return read(m_node->enabled); }
    Result<bool> is_password() override { return read(m_node->password); }
    Result<std::vector<std::int32_t>> runtime_id() override { return read(m_node->runtime_id); }
    // A refused focus still reports success, so a caller learns of it by asking for the focused
    // element afterwards.
    PatternResult<void> set_focus() override {
        Lock held(m_desktop->lock());
        if (!m_node->refuses_focus) m_desktop->focused = m_node;
        return {};
    }
    PatternResult<void> invoke() override {
        Lock held(m_desktop->lock());
        if (!m_node->on_invoke) return tl::unexpected(unsupported());
        // Logged before the callback runs, so anything the callback logs comes after this entry.
        // An unsupported invoke leaves no entry.
        m_desktop->input_log.push_back("invoke " + m_node->name);
        return m_node->on_invoke();
    }
    PatternResult<std::string> value() override { return pattern(m_node->value); }
    // An empty string still counts as a supported value; an unset optional doesn't. The new text
    // replaces the old whole, whatever all_selected says.
    PatternResult<void> set_value(const std::string& value) override {
        Lock held(m_desktop->lock());
        if (!m_node->value) return tl::unexpected(unsupported());
        m_node->value = value;
        return {};
    }
    PatternResult<std::string> document_text() override { return pattern(m_node->text); }
    PatternResult<bool> vertically_scrollable() override { return pattern(m_node->vertically_scrollable); }
    // The horizontal percentage is dropped; the log and the callback get the vertical one.
    PatternResult<void> set_scroll_percent(double, double vertical) override {
        Lock held(m_desktop->lock());
        if (!m_node->on_scroll) return tl::unexpected(unsupported());
        m_desktop->input_log.push_back(fmt::format("scroll {}%", vertical));
        return m_node->on_scroll(vertical);
    }
    PatternResult<void> scroll_page(platform::PageStep step) override {
        Lock held(m_desktop->lock());
        if (!m_node->on_page_scroll) return tl::unexpected(unsupported());
        m_desktop->input_log.push_back(step == platform::PageStep::up ? "page up" : "page down");
        return m_node->on_page_scroll(step);
    }
    // Reports success without moving anything: the node's rect and offscreen flag stay as they
    // were.
    PatternResult<void> scroll_into_view() override {
        if (!m_node->scroll_item) return tl::unexpected(unsupported());
        return {};
    }
    PatternResult<void> select() override {
        Lock held(m_desktop->lock());
        if (!m_node->selected) return tl::unexpected(unsupported());
        // Other nodes keep their own `selected`; a list that allows one choice has to clear the
        // rest itself.
        m_node->selected = true;
        return {};
    }
    PatternResult<bool> is_selected() override { return pattern(m_node->selected); }
    PatternResult<void> toggle() override {
        Lock held(m_desktop->lock());
        if (!m_node->toggled) return tl::unexpected(unsupported());
        // The test above asks whether the optional is set; the star here reaches the bool inside,
        // so a supported "off" becomes "on".
        m_node->toggled = !*m_node->toggled;
        return {};
    }
    PatternResult<bool> is_toggled_on() override { return pattern(m_node->toggled); }

private:
    // Takes the field by reference so that the copy into the result is made under the lock, not
    // before it.
    template <class T>
    Result<T> read(const T& field) {
        Lock held(m_desktop->lock());
        if (m_node->unreadable) return tl::unexpected(unreadable_text());
        return field;
    }
    // Tells "unset" from "set to a false or empty value": a `toggled` of false comes back as
    // false, while an unset one fails as not_supported.
    template <class T>
    PatternResult<T> pattern(const std::optional<T>& field) {
        Lock held(m_desktop->lock());
        if (!field) return tl::unexpected(unsupported());
        return *field;
    }

    std::shared_ptr<FakeDesktop> m_desktop;
    FakeNodePtr m_node;
};

// Keeps the link from root elements to their windows. A root is a blank node made for the session,
// and m_roots finds the window by that node's address; the controls below it are the nodes from
// the window's tree.
class FakeSession final : public platform::AutomationSession {
public:
    explicit FakeSession(std::shared_ptr<FakeDesktop> desktop) : m_desktop(std::move(desktop)) {}

    Result<platform::ElementRef> element_from_window(platform::WindowHandle window) override {
        Lock held(m_desktop->lock());
        if (m_desktop->window(window) == nullptr) return tl::unexpected(std::string("Invalid window handle."));
        auto root = std::make_shared<FakeNode>();
        // Name, rect and the other properties of a root keep their defaults; the runtime id is the
        // window's handle, 4096 for the first window added.
        root->runtime_id = {int(window)};
        m_roots[root.get()] = window;
        return platform::ElementRef(std::make_shared<FakeElement>(m_desktop, root));
    }
    Result<std::vector<Result<platform::ElementRef>>> descendants(const platform::ElementRef& element) override {
        Lock held(m_desktop->lock());
        auto* fake = dynamic_cast<FakeElement*>(element.get());
        auto root = fake ? m_roots.find(fake->node().get()) : m_roots.end();
        // An element that isn't a root of this session has no descendants, which is an empty list
        // and not an error. A root whose window has since been removed is an error.
        if (root == m_roots.end()) return std::vector<Result<platform::ElementRef>>{};
        auto* window = m_desktop->window(root->second);
        if (window == nullptr) return tl::unexpected(std::string("The element isn't available any more."));
        std::vector<Result<platform::ElementRef>> out;
        if (window->tree)
            for (auto& node : window->tree()) {
                // An unfetchable node fails in its own place in the list, so the nodes around it
                // still arrive and keep their order.
                if (node->unfetchable) out.push_back(tl::unexpected(unreadable_text()));
                else out.push_back(platform::ElementRef(std::make_shared<FakeElement>(m_desktop, node)));
            }
        return out;
    }
    Result<platform::ElementRef> focused_element() override {
        Lock held(m_desktop->lock());
        if (!m_desktop->focused) return tl::unexpected(std::string("nothing has the focus"));
        return platform::ElementRef(std::make_shared<FakeElement>(m_desktop, m_desktop->focused));
    }
    // Compares the nodes, not the wrappers: two elements made for one node are the same, and a
    // null or foreign element matches nothing. Two roots made for one window have separate nodes
    // and so differ.
    Result<bool> same_element(const platform::ElementRef& a, const platform::ElementRef& b) override {
        auto* x = dynamic_cast<FakeElement*>(a.get());
        auto* y = dynamic_cast<FakeElement*>(b.get());
        return x != nullptr && y != nullptr && x->node() == y->node();
    }

private:
    std::shared_ptr<FakeDesktop> m_desktop;
    std::map<const FakeNode*, platform::WindowHandle> m_roots;
};

// Holds no state but the desktop pointer, so several of these over one desktop are
// interchangeable. It keeps the desktop alive; the desktop doesn't point back, so there is no
// ownership cycle.
class Facilities final : public platform::DesktopWindows,
                         public platform::UiAutomation,
                         public platform::SyntheticInput,
                         public platform::Clipboard,
                         public platform::AppLauncher {
public:
    explicit Facilities(std::shared_ptr<FakeDesktop> desktop) : d(std::move(desktop)) {}

    // Windows
    std::vector<platform::WindowHandle> top_level_windows() override { return d->list_windows(); }
    bool is_visible(platform::WindowHandle w) override { return with(w, [](auto& x) { return x.visible; }, false); }
    int title_length(platform::WindowHandle w) override {
        return with(w, [](auto& x) { return int(x.title.size()); }, 0);
    }
    Result<std::uint32_t> process_id(platform::WindowHandle w) override {
        return with(w, [](auto& x) { return Result<std::uint32_t>(x.process_id); }, missing<std::uint32_t>());
    }
    // Looks for the process through its windows: one without a window is unknown, and an empty
    // image_path stands for a process that denies access. Going through list_windows() also runs
    // before_listing.
    Result<std::string> process_image_path(std::uint32_t pid) override {
        Lock held(d->lock());
        for (auto w : d->list_windows())
            if (auto* x = d->window(w); x && x->process_id == pid) {
                if (x->image_path.empty()) return tl::unexpected(std::string("Access is denied."));
                return x->image_path;
            }
        return tl::unexpected(std::string("The parameter is incorrect."));
    }
    Result<platform::ScreenRect> window_rect(platform::WindowHandle w) override {
        return with(w, [](auto& x) -> Result<platform::ScreenRect> {
            if (x.rect_unreadable) return tl::unexpected(std::string("Access is denied."));
            return x.rect;
        }, missing<platform::ScreenRect>());
    }
    bool is_minimised(platform::WindowHandle w) override { return with(w, [](auto& x) { return x.minimised; }, false); }
    Result<void> restore(platform::WindowHandle w) override {
        Lock held(d->lock());
        // Logged before the handle is looked up, so an attempt on a window that is gone shows up
        // too.
        d->input_log.push_back("restore");
        return with(w, [](auto& x) { x.minimised = false; return Result<void>(); }, missing<void>());
    }
    // Succeeds even when the front is refused, and doesn't check the handle; a caller has to
    // compare foreground() to know what happened.
    Result<void> bring_to_front(platform::WindowHandle w) override {
        Lock held(d->lock());
        d->input_log.push_back("front");
        if (!d->front_refused) d->foreground = w;
        return {};
    }
    std::optional<platform::WindowHandle> foreground() override {
        Lock held(d->lock());
        return d->foreground;
    }
    // Each known window has one made-up child whose handle is one higher, such as 0x1001 for
    // 0x1000. The step between handles in add_window() keeps it from meeting another window.
    std::vector<platform::ChildWindow> child_windows(platform::WindowHandle w) override {
        return with(w, [w](auto&) { return std::vector<platform::ChildWindow>{{w + 1, "Chrome_RenderWidgetHostHWND"}}; },
                    std::vector<platform::ChildWindow>{});
    }

    Result<void> wake_accessibility(platform::WindowHandle child) override {
        Lock held(d->lock());
        d->woken.push_back(child);
        return {};
    }

    // Accessibility
    Result<std::unique_ptr<platform::AutomationSession>> open_session() override {
        return std::unique_ptr<platform::AutomationSession>(std::make_unique<FakeSession>(d));
    }

    // Input
    Result<void> move_cursor(std::int32_t x, std::int32_t y) override {
        Lock held(d->lock());
        d->cursor_x = x;
        d->cursor_y = y;
        d->input_log.push_back(fmt::format("move {},{}", x, y));
        return {};
    }
    // Lands where the last move_cursor() left the cursor, and succeeds even when nothing is there.
    Result<void> left_click() override {
        d->click();
        return {};
    }
    Result<void> wheel(std::int32_t delta) override {
        d->wheel(delta);
        return {};
    }
    Result<void> key_down(platform::Key key) override { return d->key(key, true); }
    Result<void> key_up(platform::Key key) override { return d->key(key, false); }

    // Clipboard
    Result<void> set_text_unmonitored(std::string_view text) override {
        Lock held(d->lock());
        // On a fault the old clipboard and the write count stay as they were.
        if (d->clipboard_fault) return tl::unexpected(*d->clipboard_fault);
        d->clipboard_text = std::string(text);
        // Text and files replace each other. paste() looks at the files first, so files left here
        // would win over the new text.
        d->clipboard_files.clear();
        ++d->clipboard_writes;
        return {};
    }
    std::optional<std::string> read_text() override {
        Lock held(d->lock());
        return d->clipboard_text;
    }
    Result<void> set_files(const std::vector<std::filesystem::path>& files) override {
        Lock held(d->lock());
        d->clipboard_text.reset();
        d->clipboard_files = files;
        return {};
    }

    // Launcher
    Result<std::string> find_package_app(std::string_view) override {
        Lock held(d->lock());
        if (d->package_lookup_fault) return tl::unexpected(*d->package_lookup_fault);
        // An empty id is a successful answer meaning that no package was found; a failed lookup is
        // the fault above.
        return d->package_app_id;
    }
    Result<void> launch_app(std::string_view app_id) override {
        return started(d->launch_app_fails, "app " + std::string(app_id));
    }
    std::optional<std::string> environment(std::string_view name) override {
        Lock held(d->lock());
        auto found = d->environment.find(std::string(name));
        if (found == d->environment.end()) return std::nullopt;
        return found->second;
    }
    bool exists(const std::string& path) override {
        Lock held(d->lock());
        return d->files.count(path) > 0;
    }
    // Passes false, so launch_app_fails has no effect here, and the path needn't be in `files`.
    Result<void> start_program(const std::string& path) override { return started(false, "program " + path); }
    Result<void> run_start_script(const std::string& script) override {
        Lock held(d->lock());
        if (d->script_fault) return tl::unexpected(*d->script_fault);
        // Recorded before on_script runs, so the callback already finds its script in the list. A
        // script stopped by script_fault is neither recorded nor run.
        d->scripts.push_back(script);
        if (d->on_script) d->on_script(script);
        return {};
    }

private:
    // Looks up the window and uses it under one lock, so the pointer can't be invalidated by
    // another thread in between. The type of `otherwise` sets the return type, and its value is
    // the answer for an unknown handle.
    template <class F, class R>
    R with(platform::WindowHandle w, F f, R otherwise) {
        Lock held(d->lock());
        auto* x = d->window(w);
        return x ? f(*x) : otherwise;
    }
    template <class T>
    static Result<T> missing() {
        return tl::unexpected(std::string("Invalid window handle."));
    }
    Result<void> started(bool fails, std::string what) {
        Lock held(d->lock());
        if (fails) return tl::unexpected(std::string("The system cannot find the file specified."));
        d->launched.push_back(std::move(what));
        // Runs before the launch returns, so a window added here is already listed when the caller
        // goes on.
        if (d->on_started) d->on_started();
        return {};
    }

    std::shared_ptr<FakeDesktop> d;
};

// The right and bottom edges are outside: a rect from 0 to 100 holds 99 but not 100, so two
// controls side by side never share a point.
bool contains(const platform::ScreenRect& r, std::int32_t x, std::int32_t y) {
    return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
}

// Widened before multiplying: 50000 by 50000 is 2500000000, more than 32 signed bits hold. A rect
// turned over on one axis comes out negative, which hit_test() rejects.
std::int64_t area(const platform::ScreenRect& r) {
    return (std::int64_t(r.right) - r.left) * (std::int64_t(r.bottom) - r.top);
}

}  // namespace

std::string key_name(platform::Key key) {
    switch (key) {
        case platform::Key::alt: return "alt";
        case platform::Key::control: return "control";
        case platform::Key::escape: return "escape";
        case platform::Key::enter: return "enter";
        case platform::Key::letter_a: return "a";
        case platform::Key::letter_n: return "n";
        case platform::Key::letter_v: return "v";
    }
    return "?";
}

// The constructor is private, so std::make_shared can't reach it. The shared_ptr is needed because
// desktop() and element() call shared_from_this().
std::shared_ptr<FakeDesktop> FakeDesktop::make() { return std::shared_ptr<FakeDesktop>(new FakeDesktop()); }

platform::Desktop FakeDesktop::desktop() {
    auto all = std::make_shared<Facilities>(shared_from_this());
    return platform::Desktop{all, all, all, all, all};
}

platform::ElementRef FakeDesktop::element(FakeNodePtr node) {
    return std::make_shared<FakeElement>(shared_from_this(), std::move(node));
}

// Overwrites whatever handle the caller set. Handles run 0x1000, 0x1010, 0x1020 and aren't reused
// after a removal, so an old handle can't come to mean a new window.
platform::WindowHandle FakeDesktop::add_window(FakeWindow window) {
    Lock held(m_lock);
    window.handle = m_next_handle;
    m_next_handle += 0x10;
    m_windows.push_back(std::move(window));
    return m_windows.back().handle;
}

// The pointer goes into the vector and lasts until windows are next added or removed; hold lock()
// while using it if other threads are running.
FakeWindow* FakeDesktop::window(platform::WindowHandle handle) {
    Lock held(m_lock);
    for (auto& w : m_windows)
        if (w.handle == handle) return &w;
    return nullptr;
}

void FakeDesktop::remove_window(platform::WindowHandle handle) {
    Lock held(m_lock);
    std::erase_if(m_windows, [handle](const FakeWindow& w) { return w.handle == handle; });
}

std::vector<platform::WindowHandle> FakeDesktop::list_windows() {
    Lock held(m_lock);
    // Comes before the handles are copied, so a window added by the callback is in this same
    // listing.
    if (before_listing) before_listing();
    std::vector<platform::WindowHandle> out;
    for (const auto& w : m_windows) out.push_back(w.handle);
    return out;
}

// The caller holds the lock. Windows have no stacking order here: controls of all shown windows
// compete and the smallest area wins, so a 100 by 30 button (3000) beats the 1000 by 800 pane
// (800000) around it. On a tie the first one found stays. A tree callback mustn't add or remove
// windows, since this loop is walking them.
FakeNodePtr FakeDesktop::hit_test() {
    FakeNodePtr best;
    for (auto& w : m_windows) {
        if (!w.visible || w.minimised || !w.tree) continue;
        for (auto& node : w.tree()) {
            if (node->offscreen || area(node->rect) <= 0 || !contains(node->rect, cursor_x, cursor_y)) continue;
            if (!best || area(node->rect) < area(best->rect)) best = node;
        }
    }
    return best;
}

void FakeDesktop::click() {
    Lock held(m_lock);
    auto target = hit_test();
    input_log.push_back(target ? "click " + target->name : std::string("click nothing"));
    if (!target) return;
    // A control with a value takes the focus before its callback runs; a click on any other leaves
    // the focus where it was.
    if (target->value) focused = target;
    // on_click takes the place of on_invoke. This path adds no "invoke" entry to the log and drops
    // a failure from on_invoke.
    if (target->on_click) target->on_click();
    else if (target->on_invoke) (void)target->on_invoke();
}

void FakeDesktop::wheel(std::int32_t delta) {
    Lock held(m_lock);
    input_log.push_back(fmt::format("wheel {}", delta));
    if (on_wheel) on_wheel(cursor_x, cursor_y, delta);
}

// Called by key() with the lock held. There is no caret, so text goes at the end: "cd" pasted into
// "ab" gives "abcd", or "cd" when everything was selected. Files are added to the attachments and
// leave the text and the selection alone.
void FakeDesktop::paste(const FakeNodePtr& target) {
    if (!target || !target->value) return;
    if (!clipboard_files.empty()) {
        target->attached.insert(target->attached.end(), clipboard_files.begin(), clipboard_files.end());
        return;
    }
    if (!clipboard_text) return;
    if (target->all_selected) target->value = *clipboard_text;
    else target->value = *target->value + *clipboard_text;
    // The selection is used up, so a second paste appends instead of replacing.
    target->all_selected = false;
}

// Ctrl+V is control down, V down, V up, control up: four log entries and one paste, made on V
// down. A key stopped by input_fault is neither logged nor tracked, so a control already held
// stays held.
Result<void> FakeDesktop::key(platform::Key key, bool down) {
    Lock held(m_lock);
    if (input_fault) return tl::unexpected(*input_fault);
    input_log.push_back((down ? "down " : "up ") + key_name(key));
    // Tracked ahead of on_key, so the callback gets control as its second argument and never as a
    // key of its own.
    if (key == platform::Key::control) {
        m_control = down;
        return {};
    }
    if (!down) return {};
    // An app that handles the key suppresses the built-in paste and select-all.
    if (on_key && on_key(key, m_control)) return {};
    if (m_control && key == platform::Key::letter_v) paste(focused);
    if (m_control && key == platform::Key::letter_a && focused) focused->all_selected = true;
    return {};
}

// The clipboard is null when it holds no text, even if it holds files.
nlohmann::json FakeDesktop::report() {
    Lock held(m_lock);
    nlohmann::json windows = nlohmann::json::array();
    for (const auto& w : m_windows)
        windows.push_back({{"title", w.title}, {"image", w.image_path}, {"visible", w.visible},
                           {"minimised", w.minimised}});
    return {{"input", input_log},
            {"clipboard", clipboard_text ? nlohmann::json(*clipboard_text) : nlohmann::json()},
            {"launched", launched},
            {"windows", windows}};
}

}  // namespace orvel::test
