#pragma once
// Claude Desktop, scripted on the fake desktop as far as the program relies
// on it: a sidebar of chats that shows a window of entries moved by its
// scroll area and the mouse wheel, "More options for" buttons with their
// menu, the open chat's element, the Prompt box, a stop button while it
// answers, the usage button, and its install and start behaviour. Faults can
// be scripted: a message that stays in the box, a
// control whose properties can't be read.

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
    int visible_rows = 8;
    bool sidebar_scrollable = true;
    bool message_stays = false;
    // The control of this name can't be read.
    std::string unreadable;

    // {"install": "package"|"program"|"none", "open", "appears_after_ms",
    //  "chats": [{"title", "status"}], "visible_rows", "sidebar_scrollable",
    static FakeClaudeScript from_json(const nlohmann::json& json);
};

class FakeClaudeDesktop {
public:
    static constexpr const char* k_package_app = "Claude_pzs8sxrjxfjjc!Claude";
    static constexpr const char* k_local_app_data = "C:\\Users\\Ann\\AppData\\Local";
    static constexpr platform::ScreenRect k_window_rect{100, 50, 1300, 850};
    static constexpr std::int32_t k_row_height = 40;
    static constexpr std::int32_t k_first_row_top = 150;

    FakeClaudeDesktop(std::shared_ptr<FakeDesktop> desktop, std::shared_ptr<Clock> clock, FakeClaudeScript script);
    FakeClaudeDesktop(const FakeClaudeDesktop&) = delete;
    FakeClaudeDesktop& operator=(const FakeClaudeDesktop&) = delete;

    std::optional<platform::WindowHandle> window() const { return m_window; }
    // Shows the window now.
    void open();

    FakeClaudeScript script;
    std::string open_chat;
    std::vector<std::string> sent;
    std::vector<std::string> menu_pressed;
    int scroll_offset = 0;
    bool answering = false;
    FakeNodePtr prompt;

    nlohmann::json report();

private:
    std::vector<FakeNodePtr> tree();
    int max_offset() const;
    FakeNodePtr button(std::string name, platform::ScreenRect rect, std::function<void()> pressed);
    FakeNodePtr chat_button(const FakeClaudeChat& chat, std::int32_t top);
    FakeNodePtr more_options(const FakeClaudeChat& chat, std::int32_t top);
    void install();
    bool key(platform::Key key, bool control);

    std::shared_ptr<FakeDesktop> m_desktop;
    std::shared_ptr<Clock> m_clock;
    std::optional<platform::WindowHandle> m_window;
    std::optional<std::int64_t> m_started_at;
    std::optional<std::string> m_menu_for;
};

}  // namespace orvel::test
