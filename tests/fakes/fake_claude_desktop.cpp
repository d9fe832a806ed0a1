#include "fakes/fake_claude_desktop.hpp"

#include <algorithm>
#include <cmath>

#include "desktop/automation.hpp"

namespace orvel::test {
namespace {

namespace control = desktop::control;
using Lock = std::lock_guard<std::recursive_mutex>;

constexpr std::int32_t k_sidebar_left = 110;
constexpr std::int32_t k_sidebar_right = 390;

FakeClaudeScript::Install install_of(const std::string& name) {
    if (name == "none") return FakeClaudeScript::Install::none;
    if (name == "program") return FakeClaudeScript::Install::program;
    return FakeClaudeScript::Install::package;
}

}  // namespace

FakeClaudeScript FakeClaudeScript::from_json(const nlohmann::json& json) {
    FakeClaudeScript s;
    s.install = install_of(json.value("install", std::string("package")));
    s.open = json.value("open", s.open);
    s.appears_after_ms = json.value("appears_after_ms", s.appears_after_ms);
    for (const auto& chat : json.value("chats", nlohmann::json::array()))
        s.chats.push_back({chat.value("title", std::string()), chat.value("status", std::string())});
    s.visible_rows = json.value("visible_rows", s.visible_rows);
    s.sidebar_scrollable = json.value("sidebar_scrollable", s.sidebar_scrollable);
    s.message_stays = json.value("message_stays", s.message_stays);
    s.unreadable = json.value("unreadable", std::string());
    return s;
}

FakeClaudeDesktop::FakeClaudeDesktop(std::shared_ptr<FakeDesktop> desktop, std::shared_ptr<Clock> clock,
                                     FakeClaudeScript script_)
    : script(std::move(script_)), m_desktop(std::move(desktop)), m_clock(std::move(clock)) {
    prompt = std::make_shared<FakeNode>();
    prompt->name = "Prompt";
    prompt->control_type = control::k_edit;
    prompt->value = "";
    prompt->rect = {500, 760, 1200, 800};
    Lock held(m_desktop->lock());
    install();
    m_desktop->on_key = [this](platform::Key key, bool control) { return this->key(key, control); };
    m_desktop->on_wheel = [this](std::int32_t x, std::int32_t, std::int32_t delta) {
        if (!m_window || x < k_window_rect.left || x >= k_sidebar_right + 10) return;
        scroll_offset = std::clamp(scroll_offset - delta / platform::k_wheel_delta, 0, max_offset());
    };
    m_desktop->on_started = [this] { if (!m_started_at) m_started_at = m_clock->steady_ms(); };
    m_desktop->before_listing = [this] {
        if (m_window || !m_started_at || script.appears_after_ms < 0) return;
        if (m_clock->steady_ms() - *m_started_at >= script.appears_after_ms) open();
    };
    if (script.open) open();
}

void FakeClaudeDesktop::install() {
    switch (script.install) {
        case FakeClaudeScript::Install::package: m_desktop->package_app_id = std::string(k_package_app) + "\r\n"; break;
        case FakeClaudeScript::Install::program:
            m_desktop->environment["LOCALAPPDATA"] = k_local_app_data;
            m_desktop->files.insert(std::string(k_local_app_data) + "\\AnthropicClaude\\claude.exe");
            break;
        case FakeClaudeScript::Install::none: break;
    }
}

void FakeClaudeDesktop::open() {
    Lock held(m_desktop->lock());
    if (m_window) return;
    FakeWindow w;
    w.process_id = 4242;
    w.image_path = "C:\\Users\\Ann\\AppData\\Local\\AnthropicClaude\\app-1.0\\claude.exe";
    w.title = "Claude";
    w.rect = k_window_rect;
    w.tree = [this] { return tree(); };
    m_window = m_desktop->add_window(std::move(w));
}

int FakeClaudeDesktop::max_offset() const {
    return std::max(0, int(script.chats.size()) - script.visible_rows);
}

FakeNodePtr FakeClaudeDesktop::button(std::string name, platform::ScreenRect rect, std::function<void()> pressed) {
    auto node = std::make_shared<FakeNode>();
    node->name = std::move(name);
    node->control_type = control::k_button;
    node->localized_type = "button";
    node->rect = rect;
    node->scroll_item = true;
    node->on_invoke = [pressed]() -> platform::PatternResult<void> {
        pressed();
        return {};
    };
    return node;
}

FakeNodePtr FakeClaudeDesktop::chat_button(const FakeClaudeChat& chat, std::int32_t top) {
    std::string name = chat.status.empty() ? chat.title : chat.status + " " + chat.title;
    std::string title = chat.title;
    return button(std::move(name), {k_sidebar_left, top, k_sidebar_right - 40, top + k_row_height - 4},
                  [this, title] { open_chat = title; });
}

FakeNodePtr FakeClaudeDesktop::more_options(const FakeClaudeChat& chat, std::int32_t top) {
    std::string title = chat.title;
    return button("More options for " + chat.title, {k_sidebar_right - 36, top, k_sidebar_right, top + k_row_height - 4},
                  [this, title] { m_menu_for = title; });
}

std::vector<FakeNodePtr> FakeClaudeDesktop::tree() {
    std::vector<FakeNodePtr> out;
    auto area = std::make_shared<FakeNode>();
    area->control_type = 50026;  // a group
    area->rect = {k_window_rect.left, 100, k_sidebar_right + 10, k_window_rect.bottom};
    if (script.sidebar_scrollable) {
        area->vertically_scrollable = true;
        area->on_scroll = [this](double vertical) -> platform::PatternResult<void> {
            scroll_offset = int(std::lround(vertical / 100.0 * max_offset()));
            return {};
        };
    }
    out.push_back(area);
    int last = std::min<int>(int(script.chats.size()), scroll_offset + script.visible_rows);
    for (int i = scroll_offset; i < last; ++i) {
        std::int32_t top = k_first_row_top + (i - scroll_offset) * k_row_height;
        out.push_back(chat_button(script.chats[std::size_t(i)], top));
        out.push_back(more_options(script.chats[std::size_t(i)], top));
    }
    if (m_menu_for) {
        for (const char* item : {"Rename", "Switch model"}) {
            auto entry = button(item, {420, 200, 560, 230}, [this, item] {
                menu_pressed.push_back(std::string(item) + " " + *m_menu_for);
                m_menu_for.reset();
            });
            entry->control_type = control::k_menu_item;
            entry->localized_type = "menu item";
            out.push_back(entry);
        }
    }
    if (!open_chat.empty()) {
        auto heading = std::make_shared<FakeNode>();
        heading->name = open_chat + ", rename session";
        heading->control_type = control::k_button;
        heading->rect = {500, 60, 900, 90};
        out.push_back(heading);
    }
    if (answering) out.push_back(button("Stop response", {1150, 760, 1190, 800}, [this] { answering = false; }));
    out.push_back(button("Usage: 42% used", {1100, 60, 1290, 90}, [] {}));
    out.push_back(prompt);
    for (auto& node : out)
        if (!script.unreadable.empty() && node->name == script.unreadable) node->unreadable = true;
    return out;
}

bool FakeClaudeDesktop::key(platform::Key key, bool control) {
    if (control && key == platform::Key::letter_n) {
        open_chat.clear();
        return true;
    }
    if (key == platform::Key::escape) {
        if (m_menu_for) m_menu_for.reset();
        else answering = false;
        return true;
    }
    if (key == platform::Key::enter && m_desktop->focused == prompt) {
        if (script.message_stays || prompt->value->empty()) return true;
        sent.push_back(*prompt->value);
        prompt->value = "";
        answering = true;
        return true;
    }
    return false;
}

nlohmann::json FakeClaudeDesktop::report() {
    Lock held(m_desktop->lock());
    auto out = m_desktop->report();
    out["claude"] = {{"open", m_window.has_value()}, {"open_chat", open_chat}, {"sent", sent},
                     {"prompt", *prompt->value}, {"scroll_offset", scroll_offset}, {"menu_pressed", menu_pressed}};
    return out;
}

}  // namespace orvel::test
