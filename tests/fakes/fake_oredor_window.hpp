#pragma once
// A ChatGPT or Codex desktop app window, scripted on the fake desktop as far
// as DAZ Oredor relies on it: caption buttons, header texts, a sidebar with a
// "New chat" button, chat entries and a search toggle, a model picker that
// only reacts to a real click, a conversation that scrolls by pages (earlier
// messages off screen), a message box that shows its placeholder while empty
// and takes pastes and Enter, a send button enabled only with a draft, and
// controls the phone must never see (blank, zero-sized, a password box, an id
// too long). Its web renderer lists nothing until its accessibility is woken.
// A closed Codex app opens when the launcher runs a start script.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "fakes/fake_desktop.hpp"

namespace orvel::test {

struct FakeGptScript {
    enum class App { chatgpt, codex };
    App app = App::chatgpt;
    // Already open when the test begins; a closed Codex app opens this long
    // after a start script ran (negative: never).
    bool open = true;
    std::int64_t appears_after_ms = 0;
    platform::ScreenRect rect{2000, 0, 3920, 1080};
    // The renderer never lists its controls, however it is asked.
    bool inaccessible = false;
    // Pastes into the box are lost.
    bool paste_lost = false;
    std::string draft;
    std::vector<std::string> messages{"Hello", "Hi! How can I help?", "Plan a trip", "Sure, where to?"};

    // {"app": "chatgpt"|"codex", "open", "appears_after_ms", "rect": [l, t, r, b],
    //  "inaccessible", "paste_lost", "draft", "messages"}
    static FakeGptScript from_json(const nlohmann::json& json);
};

class FakeOredorWindow {
public:
    static constexpr int k_shown_messages = 2;

    FakeOredorWindow(std::shared_ptr<FakeDesktop> desktop, std::shared_ptr<Clock> clock, FakeGptScript script);
    FakeOredorWindow(const FakeOredorWindow&) = delete;
    FakeOredorWindow& operator=(const FakeOredorWindow&) = delete;

    std::optional<platform::WindowHandle> window() const { return m_window; }
    void open();
    // What the message box holds; the box and the send button follow it.
    void set_draft(std::string text);

    FakeGptScript script;
    std::vector<std::string> sent;
    int scroll_offset = 0;  // pages scrolled up from the newest messages
    int new_chats = 0;
    bool menu_open = false;

    // The controls, kept across listings so their ids stay put.
    FakeNodePtr box;
    FakeNodePtr send_button;
    FakeNodePtr new_chat;
    FakeNodePtr search;
    FakeNodePtr model_picker;
    FakeNodePtr conversation;
    std::vector<FakeNodePtr> chats;

    nlohmann::json report();

private:
    std::vector<FakeNodePtr> tree();
    FakeNodePtr node(std::string name, std::int32_t type, platform::ScreenRect rect);
    bool key(platform::Key key, bool control);
    void send();
    void make_controls();

    std::shared_ptr<FakeDesktop> m_desktop;
    std::shared_ptr<Clock> m_clock;
    std::optional<platform::WindowHandle> m_window;
    std::optional<std::int64_t> m_started_at;
    std::vector<FakeNodePtr> m_fixed;  // the header, caption buttons and controls never shown
    int m_next_id = 1;
};

}  // namespace orvel::test
