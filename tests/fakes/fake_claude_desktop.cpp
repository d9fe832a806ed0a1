/*
 * Plays a scripted chat application on a FakeDesktop. The constructor hooks into the desktop's
 * key, wheel, start and listing callbacks, and open() adds one window whose elements come from
 * tree(), built anew from the current state at each call. Invoking an element or pressing a key
 * changes that state, and the next tree shows the result. Delays are measured on the given Clock
 * and checked when the desktop asks for something, so no timer runs. The prompt and the rename box
 * are single nodes kept across trees, so their text and focus survive.
 */
#include "fakes/fake_claude_desktop.hpp"

#include <algorithm>
#include <cmath>

#include "desktop/automation.hpp"

namespace orvel::test {
namespace {

namespace control = desktop::control;
using Lock = std::lock_guard<std::recursive_mutex>;

// A row is split between these edges: the chat's button spans 110 to 350 and its "More options"
// button 354 to 390.
constexpr std::int32_t k_sidebar_left = 110;
constexpr std::int32_t k_sidebar_right = 390;

// An unknown name counts as "package", so a misspelt install kind in a script raises no error.
FakeClaudeScript::Install install_of(const std::string& name) {
    if (name == "none") return FakeClaudeScript::Install::none;
    if (name == "program") return FakeClaudeScript::Install::program;
    return FakeClaudeScript::Install::package;
}

}  // namespace

// Defaults come from the struct's own initial values, so a missing key leaves its field as
// declared: {"visible_rows": 3} changes the row count and nothing else. A value of the wrong type
// makes nlohmann throw.
FakeClaudeScript FakeClaudeScript::from_json(const nlohmann::json& json) {
    FakeClaudeScript s;
    s.install = install_of(json.value("install", std::string("package")));
    s.open = json.value("open", s.open);
    s.appears_after_ms = json.value("appears_after_ms", s.appears_after_ms);
    for (const auto& chat : json.value("chats", nlohmann::json::array()))
        s.chats.push_back({chat.value("title", std::string()), chat.value("status", std::string())});
    s.open_chat = json.value("open_chat", s.open_chat);
    s.visible_rows = json.value("visible_rows", s.visible_rows);
    s.sidebar_scrollable = json.value("sidebar_scrollable", s.sidebar_scrollable);
    s.message_stays = json.value("message_stays", s.message_stays);
    s.unreadable = json.value("unreadable", std::string());
    s.opens_on_click = json.value("opens_on_click", s.opens_on_click);
    s.dialog = json.value("dialog", s.dialog);
    s.menu_delay_ms = json.value("menu_delay_ms", s.menu_delay_ms);
    s.rename_takes_on = json.value("rename_takes_on", s.rename_takes_on);
    s.sidebar_empty_ms = json.value("sidebar_empty_ms", s.sidebar_empty_ms);
    s.answering = json.value("answering", s.answering);
    s.stop_label = json.value("stop_label", s.stop_label);
    s.choices = json.value("choices", s.choices);
    s.question = json.value("question", s.question);
    s.question_gap = json.value("question_gap", s.question_gap);
    s.usage_label = json.value("usage_label", s.usage_label);
    s.usage_panel = json.value("usage_panel", s.usage_panel);
    return s;
}

// The callbacks set here capture `this`, so this object must live as long as the desktop may call
// them.
FakeClaudeDesktop::FakeClaudeDesktop(std::shared_ptr<FakeDesktop> desktop, std::shared_ptr<Clock> clock,
                                     FakeClaudeScript script_)
    : script(std::move(script_)), m_desktop(std::move(desktop)), m_clock(std::move(clock)) {
    prompt = std::make_shared<FakeNode>();
    prompt->name = "Prompt";
    prompt->control_type = control::k_edit;
    // Set to an empty text rather than left unset, because key() and report() dereference the
    // value.
    prompt->value = "";
    prompt->rect = {500, 760, 1200, 800};
    m_rename_box = std::make_shared<FakeNode>();
    m_rename_box->name = "Chat name";
    m_rename_box->control_type = control::k_edit;
    m_rename_box->value = "";
    m_rename_box->rect = {520, 340, 880, 370};
    m_made_at = m_clock->steady_ms();
    // These three are live copies that change as the test runs, while the script keeps the
    // starting values. Chats and choices have no such copy: renames and pressed choices edit the
    // script itself.
    answering = script.answering;
    open_chat = script.open_chat;
    m_dialog = script.dialog;
    // The mutex is recursive, so open() below can take it again while it is held here.
    Lock held(m_desktop->lock());
    install();
    // The parameter hides the method of the same name, hence `this->key`.
    m_desktop->on_key = [this](platform::Key key, bool control) { return this->key(key, control); };
    m_desktop->on_wheel = [this](std::int32_t x, std::int32_t, std::int32_t delta) {
        if (!m_window || x < k_window_rect.left || x >= k_sidebar_right + 10) return;
        // Whole notches count, and a positive delta moves towards the first chat. With 12 chats, 8
        // visible rows and offset 3, two notches down give 5, clamped to 4.
        scroll_offset = std::clamp(scroll_offset - delta / platform::k_wheel_delta, 0, max_offset());
    };
    // The first start sets the time; later ones don't begin the delay again.
    m_desktop->on_started = [this] { if (!m_started_at) m_started_at = m_clock->steady_ms(); };
    // The window appears when the desktop is listed, not by itself: started at 1000 with a delay
    // of 500, it opens at the first listing from 1500 on.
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
            // The variable and the file share one root, so a path built from LOCALAPPDATA reaches
            // the program.
            m_desktop->environment["LOCALAPPDATA"] = k_local_app_data;
            m_desktop->files.insert(std::string(k_local_app_data) + "\\AnthropicClaude\\claude.exe");
            break;
        case FakeClaudeScript::Install::none: break;
    }
}

void FakeClaudeDesktop::open() {
    Lock held(m_desktop->lock());
    // Makes repeated calls harmless: the script, a listing and a test may each ask for the window,
    // but it is added once.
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
    // Twelve chats in 8 rows give 4, five chats give 0. The size is cast to int first, since an
    // unsigned 5 - 8 would wrap to a huge number.
    return std::max(0, int(script.chats.size()) - script.visible_rows);
}

FakeNodePtr FakeClaudeDesktop::button(std::string name, platform::ScreenRect rect, std::function<void()> pressed) {
    auto node = std::make_shared<FakeNode>();
    node->name = std::move(name);
    node->control_type = control::k_button;
    node->localized_type = "button";
    node->rect = rect;
    node->scroll_item = true;
    // Reports success even when the press changes nothing, such as a chat clicked behind the
    // dialog, so a client has to look at the next tree to learn the outcome.
    node->on_invoke = [pressed]() -> platform::PatternResult<void> {
        pressed();
        return {};
    };
    return node;
}

// The status goes in front of the title in the name ("Running Build" for "Build"), but the click
// passes the bare title. The title is copied because the node may outlive the chat entry or its
// name.
FakeNodePtr FakeClaudeDesktop::chat_button(const FakeClaudeChat& chat, std::int32_t top) {
    std::string name = chat.status.empty() ? chat.title : chat.status + " " + chat.title;
    std::string title = chat.title;
    return button(std::move(name), {k_sidebar_left, top, k_sidebar_right - 40, top + k_row_height - 4},
                  [this, title] { click_chat(title); });
}

void FakeClaudeDesktop::click_chat(const std::string& title) {
    if (m_dialog) return;
    // Clicks stopped by the dialog aren't counted. With opens_on_click 2, the first click only
    // counts and the second opens the chat. Counts are kept by title, so a renamed chat starts
    // again from zero.
    int clicks = ++m_clicks[title];
    if (script.opens_on_click > 0 && clicks >= script.opens_on_click) open_chat = title;
}

FakeNodePtr FakeClaudeDesktop::text(std::string name, platform::ScreenRect rect) {
    auto node = std::make_shared<FakeNode>();
    node->name = std::move(name);
    node->control_type = control::k_text;
    node->localized_type = "text";
    node->rect = rect;
    return node;
}

FakeNodePtr FakeClaudeDesktop::more_options(const FakeClaudeChat& chat, std::int32_t top) {
    std::string title = chat.title;
    return button("More options for " + chat.title, {k_sidebar_right - 36, top, k_sidebar_right, top + k_row_height - 4},
                  [this, title] {
                      m_menu_for = title;
                      // The menu isn't drawn here; add_menu() shows it once menu_delay_ms has
                      // passed since this moment.
                      m_menu_at = m_clock->steady_ms();
                  });
}

std::vector<FakeNodePtr> FakeClaudeDesktop::tree() {
    std::vector<FakeNodePtr> out;
    auto area = std::make_shared<FakeNode>();
    area->control_type = 50026;  // a group
    area->rect = {k_window_rect.left, 100, k_sidebar_right + 10, k_window_rect.bottom};
    if (script.sidebar_scrollable) {
        area->vertically_scrollable = true;
        area->on_scroll = [this](double vertical) -> platform::PatternResult<void> {
            // The position is a percentage of the scrollable range: 50 with a largest offset of 4
            // gives row 2.
            scroll_offset = int(std::lround(vertical / 100.0 * max_offset()));
            return {};
        };
    }
    out.push_back(area);
    bool drawn = m_clock->steady_ms() - m_made_at >= script.sidebar_empty_ms;
    // Offset 3 with 8 visible rows and 12 chats draws chats 3 to 10. Before the list is drawn, 0
    // keeps the loop from running.
    int last = drawn ? std::min<int>(int(script.chats.size()), scroll_offset + script.visible_rows) : 0;
    for (int i = scroll_offset; i < last; ++i) {
        // Counted from the first visible row, so at offset 3 chat 3 sits at 150 and chat 4 at 190.
        std::int32_t top = k_first_row_top + (i - scroll_offset) * k_row_height;
        out.push_back(chat_button(script.chats[std::size_t(i)], top));
        out.push_back(more_options(script.chats[std::size_t(i)], top));
    }
    add_menu(out);
    if (!open_chat.empty()) {
        auto heading = std::make_shared<FakeNode>();
        heading->name = open_chat + ", rename session";
        heading->control_type = control::k_button;
        heading->rect = {500, 60, 900, 90};
        out.push_back(heading);
    }
    add_controls(out);
    out.push_back(prompt);
    for (auto& node : out)
        if (!script.unreadable.empty() && node->name == script.unreadable) node->unreadable = true;
    return out;
}

// The menu, the rename dialog and the error dialog depend on separate states, so more than one can
// be in the tree at once.
void FakeClaudeDesktop::add_menu(std::vector<FakeNodePtr>& out) {
    if (m_menu_for && m_clock->steady_ms() - m_menu_at >= script.menu_delay_ms) {
        for (const char* item : {"Rename", "Switch model"}) {
            auto entry = button(item, {420, 200, 560, 230}, [this, item] {
                menu_pressed.push_back(std::string(item) + " " + *m_menu_for);
                // Compared as a string_view, because comparing the char pointers would test
                // addresses instead of text.
                if (std::string_view(item) == "Rename") {
                    m_rename_for = m_menu_for;
                    m_rename_box->value = *m_menu_for;
                    m_rename_box->all_selected = false;
                    // Focus is what lets Enter reach commit_rename(); see key().
                    m_desktop->focused = m_rename_box;
                }
                // Has to come last, since the steps above still read the chat's title from it.
                m_menu_for.reset();
            });
            entry->control_type = control::k_menu_item;
            entry->localized_type = "menu item";
            out.push_back(entry);
        }
    }
    if (m_rename_for) {
        auto dialog = text("Rename chat", {500, 300, 900, 420});
        dialog->control_type = 50032;  // a window
        dialog->localized_type = "dialog";
        out.push_back(dialog);
        out.push_back(m_rename_box);
    }
    if (m_dialog) {
        auto dialog = text("Something went wrong", {600, 300, 800, 400});
        dialog->control_type = 50032;
        dialog->localized_type = "Dialog";
        out.push_back(dialog);
    }
}

void FakeClaudeDesktop::add_controls(std::vector<FakeNodePtr>& out) {
    // Wraps an action so that the button's name is logged before the action runs.
    auto press = [this](std::string name, std::function<void()> then) {
        return [this, name, then] {
            pressed.push_back(name);
            then();
        };
    };
    if (answering && !script.stop_label.empty())
        out.push_back(button(script.stop_label, {1150, 760, 1190, 800}, press(script.stop_label, [this] { answering = false; })));
    if (!script.question.empty() && !script.choices.empty()) {
        // With the default gap of 60 the text spans 640 to 660, above buttons that begin at 700.
        // Its name is padded with spaces, so an exact comparison with the question fails.
        std::int32_t top = k_choices_top - script.question_gap;
        out.push_back(text("  " + script.question + "  ", {500, top, 1100, top + 20}));
    }
    std::int32_t left = 500;
    for (const auto& choice : script.choices) {
        out.push_back(button(choice, {left, k_choices_top, left + 100, k_choices_top + 30},
                             press(choice, [this] { script.choices.clear(); })));
        left += 110;
    }
    if (m_model_picker)
        out.push_back(button("Switch model", {900, 720, 1000, 750}, press("Switch model", [this] { m_model_picker = false; })));
    if (!script.usage_label.empty())
        out.push_back(button(script.usage_label, {1100, 60, 1290, 90}, [this] { m_usage_open = !m_usage_open; }));
    if (m_usage_open) {
        std::int32_t top = 100;
        for (const auto& line : script.usage_panel) {
            out.push_back(text(line, {1100, top, 1290, top + 20}));
            top += 24;
        }
    }
}

void FakeClaudeDesktop::commit_rename() {
    // Failed attempts count too: with rename_takes_on 2, the first Enter closes the dialog and
    // leaves the title, and the second attempt changes it.
    ++rename_attempts;
    if (script.rename_takes_on > 0 && rename_attempts >= script.rename_takes_on)
        for (auto& chat : script.chats)
            if (chat.title == *m_rename_for) chat.title = *m_rename_box->value;
    m_rename_for.reset();
    m_desktop->focused = nullptr;
}

// Returns whether the key was handled here; an Enter that sends nothing from the focused prompt
// still counts as handled.
bool FakeClaudeDesktop::key(platform::Key key, bool control) {
    if (control && key == platform::Key::letter_n) {
        open_chat.clear();
        return true;
    }
    if (key == platform::Key::escape) {
        pressed.push_back("Escape");
        // One press closes one layer. With the error dialog, a menu and an answer under way, it
        // takes three presses to stop the answer.
        if (m_dialog) m_dialog = false;
        else if (m_rename_for) m_rename_for.reset();
        else if (m_menu_for) m_menu_for.reset();
        else answering = false;
        return true;
    }
    if (key != platform::Key::enter || m_dialog) return false;
    if (m_rename_for && m_desktop->focused == m_rename_box) {
        commit_rename();
        return true;
    }
    if (m_desktop->focused == prompt) {
        // Files alone are enough to send; only a prompt with neither text nor files is ignored.
        if (script.message_stays || (prompt->value->empty() && prompt->attached.empty())) return true;
        sent.push_back(*prompt->value);
        // Pushed along with the text, even when empty, so index i in both lists means the same
        // message.
        sent_files.push_back(prompt->attached);
        // Checked before the prompt is cleared. Only the beginning counts, so "/model x" brings up
        // the picker too.
        if (prompt->value->starts_with("/model")) m_model_picker = true;
        prompt->value = "";
        prompt->attached.clear();
        // No timer ends the answer; it lasts until the stop button, Escape or the test clears it.
        answering = true;
        return true;
    }
    return false;
}

nlohmann::json FakeClaudeDesktop::report() {
    Lock held(m_desktop->lock());
    auto out = m_desktop->report();
    out["claude"] = {{"open", m_window.has_value()}, {"open_chat", open_chat}, {"sent", sent},
                     {"prompt", *prompt->value}, {"scroll_offset", scroll_offset}, {"menu_pressed", menu_pressed},
                     {"pressed", pressed}, {"answering", answering}, {"rename_attempts", rename_attempts}};
    // Starts as an array so that no chats are reported as [] and not as null; the file lists below
    // do the same.
    nlohmann::json titles = nlohmann::json::array();
    for (const auto& chat : script.chats) titles.push_back(chat.title);
    out["claude"]["chats"] = titles;
    nlohmann::json files = nlohmann::json::array();
    for (const auto& list : sent_files) {
        nlohmann::json names = nlohmann::json::array();
        for (const auto& f : list) names.push_back(f.string());
        files.push_back(names);
    }
    out["claude"]["sent_files"] = files;
    return out;
}

}  // namespace orvel::test
