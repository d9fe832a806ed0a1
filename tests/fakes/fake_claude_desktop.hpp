#pragma once
// Claude Desktop, scripted on the fake desktop as far as the program relies
// on it: a sidebar of chats that shows a window of entries moved by its
// scroll area and the mouse wheel, "More options for" buttons with their
// menu ("Rename" opens a rename dialog, "Switch model"), the open chat's
// element, the Prompt box, a stop button while it answers, permission buttons
// under a question, the "Switch model" button after a "/model" message, the
// "Usage:" button and its panel, and its install and start behaviour. Faults
// can be scripted: a message that stays in the box, a rename that doesn't
// take, a chat that opens late or never, a dialog in the way, a menu that
// shows late, an empty sidebar at first, a control whose properties can't be
// read.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "fakes/fake_desktop.hpp"

namespace orvel::test {

struct FakeClaudeChat {
    std::string title;
    std::string status;
};

struct FakeClaudeScript {
    enum class Install { none, package, program };
    Install install = Install::package;
    // Already running when the test begins.
    bool open = true;
    // After a start, the window shows this much later; negative: never.
    std::int64_t appears_after_ms = 0;
    std::vector<FakeClaudeChat> chats;
    // The chat shown when the window opens (empty: none).
    std::string open_chat;
    int visible_rows = 8;
    bool sidebar_scrollable = true;
    bool message_stays = false;
    // The control of this name can't be read.
    std::string unreadable;
    // A chat opens at this click on its button (each chat counts its own);
    // 0: it never opens.
    int opens_on_click = 1;
    // A dialog stands in front of everything (clicks and Enter reach nothing)
    // until Escape closes it.
    bool dialog = false;
    // A chat's menu shows this long after its "More options" button is pressed.
    std::int64_t menu_delay_ms = 0;
    // The rename dialog's name takes at this attempt; 0: never.
    int rename_takes_on = 1;
    // The sidebar lists no chats until this long after the fake was made.
    std::int64_t sidebar_empty_ms = 0;
    // Answering a message; the stop button's name (empty: none is shown).
    bool answering = false;
    std::string stop_label = "Stop response";
    // Permission buttons in a row at `choices_top`, with a question text
    // `question_gap` pixels above them (none when the question is empty).
    std::vector<std::string> choices;
    std::string question;
    std::int32_t question_gap = 60;
    // The "Usage:" button's name (empty: no button) and the texts its panel
    // shows once invoked (empty: the panel shows nothing readable).
    std::string usage_label = "Usage: 42% used";
    std::vector<std::string> usage_panel;

    // {"install": "package"|"program"|"none", "open", "appears_after_ms",
    //  "chats": [{"title", "status"}], "open_chat", "visible_rows", "sidebar_scrollable",
    //  "message_stays", "unreadable", "opens_on_click", "dialog",
    //  "menu_delay_ms", "rename_takes_on", "sidebar_empty_ms", "answering",
    //  "stop_label", "choices", "question", "question_gap", "usage_label",
    //  "usage_panel"}
    static FakeClaudeScript from_json(const nlohmann::json& json);
};

class FakeClaudeDesktop {
public:
    static constexpr const char* k_package_app = "Claude_pzs8sxrjxfjjc!Claude";
    static constexpr const char* k_local_app_data = "C:\\Users\\Ann\\AppData\\Local";
    static constexpr platform::ScreenRect k_window_rect{100, 50, 1300, 850};
    static constexpr std::int32_t k_row_height = 40;
    static constexpr std::int32_t k_first_row_top = 150;
    static constexpr std::int32_t k_choices_top = 700;

    FakeClaudeDesktop(std::shared_ptr<FakeDesktop> desktop, std::shared_ptr<Clock> clock, FakeClaudeScript script);
    FakeClaudeDesktop(const FakeClaudeDesktop&) = delete;
    FakeClaudeDesktop& operator=(const FakeClaudeDesktop&) = delete;

    std::optional<platform::WindowHandle> window() const { return m_window; }
    // Shows the window now.
    void open();

    FakeClaudeScript script;
    std::string open_chat;
    std::vector<std::string> sent;
    // The files attached to each sent message, in the order of `sent`.
    std::vector<std::vector<std::filesystem::path>> sent_files;
    std::vector<std::string> menu_pressed;
    // Buttons pressed outside the menus: stop, choices, "Switch model", "Escape".
    std::vector<std::string> pressed;
    int scroll_offset = 0;
    bool answering = false;
    int rename_attempts = 0;
    FakeNodePtr prompt;

    nlohmann::json report();

private:
    std::vector<FakeNodePtr> tree();
    int max_offset() const;
    FakeNodePtr button(std::string name, platform::ScreenRect rect, std::function<void()> pressed);
    FakeNodePtr chat_button(const FakeClaudeChat& chat, std::int32_t top);
    FakeNodePtr more_options(const FakeClaudeChat& chat, std::int32_t top);
    FakeNodePtr text(std::string name, platform::ScreenRect rect);
    void add_menu(std::vector<FakeNodePtr>& out);
    void add_controls(std::vector<FakeNodePtr>& out);
    void click_chat(const std::string& title);
    void commit_rename();
    void install();
    bool key(platform::Key key, bool control);

    std::shared_ptr<FakeDesktop> m_desktop;
    std::shared_ptr<Clock> m_clock;
    std::optional<platform::WindowHandle> m_window;
    std::optional<std::int64_t> m_started_at;
    std::optional<std::string> m_menu_for;
    std::int64_t m_menu_at = 0;
    std::int64_t m_made_at = 0;
    std::map<std::string, int> m_clicks;
    bool m_dialog = false;
    std::optional<std::string> m_rename_for;
    FakeNodePtr m_rename_box;
    bool m_model_picker = false;
    bool m_usage_open = false;
};

}  // namespace orvel::test
