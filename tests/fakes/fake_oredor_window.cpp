/*
 * Plays a chat app's window on the fake desktop, either ChatGPT or Codex. The constructor builds
 * the controls once, hooks into the desktop and opens the window at once or, for Codex, some time
 * after a start script has run. Each listing calls tree(), which returns those controls and
 * message nodes made afresh from the script. Pasting, Enter and the send button work through
 * set_draft() and send(), which keep draft, box and button in step. The desktop's lock has to be
 * recursive, because open() and set_draft() take it again inside callers that hold it.
 */
#include "fakes/fake_oredor_window.hpp"

#include <algorithm>

#include "desktop/automation.hpp"

namespace orvel::test {
namespace {

namespace control = desktop::control;
using Lock = std::lock_guard<std::recursive_mutex>;

constexpr std::int32_t k_group = 50026;
constexpr std::int32_t k_pane = 50033;
// The distance from one message row to the next; tree() leaves 10 of it as a gap.
constexpr std::int32_t k_message_height = 60;

platform::PatternResult<void> done() { return {}; }

}  // namespace

// Keys that are missing keep the defaults. The app is read first because Codex has a default place
// of its own, which a "rect" may then still replace. A "rect" without exactly four numbers is
// ignored.
FakeGptScript FakeGptScript::from_json(const nlohmann::json& json) {
    FakeGptScript s;
    if (json.value("app", std::string("chatgpt")) == "codex") {
        s.app = App::codex;
        s.rect = {2100, 100, 3300, 900};
    }
    s.open = json.value("open", s.open);
    s.appears_after_ms = json.value("appears_after_ms", s.appears_after_ms);
    if (auto r = json.value("rect", std::vector<std::int32_t>{}); r.size() == 4) s.rect = {r[0], r[1], r[2], r[3]};
    s.inaccessible = json.value("inaccessible", s.inaccessible);
    s.paste_lost = json.value("paste_lost", s.paste_lost);
    s.draft = json.value("draft", s.draft);
    s.messages = json.value("messages", s.messages);
    return s;
}

FakeOredorWindow::FakeOredorWindow(std::shared_ptr<FakeDesktop> desktop, std::shared_ptr<Clock> clock,
                                   FakeGptScript script_)
    : script(std::move(script_)), m_desktop(std::move(desktop)), m_clock(std::move(clock)) {
    Lock held(m_desktop->lock());
    make_controls();
    // Other apps on the same desktop keep their own hooks: each one is
    // chained in front of the one before it.
    m_desktop->on_key = [this, earlier = m_desktop->on_key](platform::Key key, bool control) {
        return this->key(key, control) || (earlier && earlier(key, control));
    };
    if (script.app == FakeGptScript::App::codex) {
        m_desktop->on_script = [this, earlier = m_desktop->on_script](const std::string& text) {
            if (earlier) earlier(text);
            // Only the first start counts; a later script does not restart the delay.
            if (!m_started_at && text.find("OpenAI.Codex") != std::string::npos) m_started_at = m_clock->steady_ms();
        };
        m_desktop->before_listing = [this, earlier = m_desktop->before_listing] {
            if (earlier) earlier();
            // Nothing to do when the window is already open or no start was asked for. A negative
            // appears_after_ms means that it never appears.
            if (m_window || !m_started_at || script.appears_after_ms < 0) return;
            // The window opens during a listing, not on a timer. Started at 10000 with a delay of
            // 1500, it shows in the first listing at 11500 or later.
            if (m_clock->steady_ms() - *m_started_at >= script.appears_after_ms) open();
        };
    }
    if (script.open) open();
}

FakeNodePtr FakeOredorWindow::node(std::string name, std::int32_t type, platform::ScreenRect rect) {
    auto n = std::make_shared<FakeNode>();
    n->name = std::move(name);
    n->control_type = type;
    n->rect = rect;
    // The counter makes each id different within this window, and the middle number keeps the two
    // apps apart.
    n->runtime_id = {42, script.app == FakeGptScript::App::codex ? 5200 : 5100, m_next_id++};
    return n;
}

void FakeOredorWindow::make_controls() {
    const auto [l, t, r, b] = script.rect;
    const bool codex = script.app == FakeGptScript::App::codex;
    // Turns an action that returns nothing into a handler that returns an empty result, as done()
    // does.
    auto pressed = [](auto action) {
        return [action]() -> platform::PatternResult<void> {
            action();
            return {};
        };
    };

    // tree() takes the first four entries of m_fixed as the native frame, so these must stay first
    // and new controls go after them. Places are measured from the window's edges: for the rect
    // {2100, 100, 3300, 900} the close button is {3254, 100, 3300, 132}.
    m_fixed.push_back(node("", k_group, {l, t, r, t + 40}));
    m_fixed.push_back(node("Minimize", control::k_button, {r - 138, t, r - 92, t + 32}));
    m_fixed.push_back(node("Maximize", control::k_button, {r - 92, t, r - 46, t + 32}));
    m_fixed.push_back(node("Close", control::k_button, {r - 46, t, r, t + 32}));
    // Runs while the list holds just the frame's four nodes, so the texts added below get no
    // handler.
    for (auto& caption : m_fixed) caption->on_invoke = done;
    m_fixed.push_back(node(codex ? "Codex" : "ChatGPT", control::k_text, {l + 12, t + 8, l + 120, t + 32}));
    m_fixed.push_back(node(codex ? "GPT-5 Codex" : "ChatGPT 4o", control::k_text, {l + 320, t + 12, l + 480, t + 40}));
    m_fixed.push_back(node("Trip plan", control::k_text, {l + 320, t + 60, l + 600, t + 90}));
    // Never shown to the phone: an icon without a name, a collapsed button,
    // a password box and a control whose id is too long.
    auto icon = node("  ", control::k_button, {l + 250, t + 8, l + 290, t + 32});
    icon->on_invoke = done;
    m_fixed.push_back(icon);
    auto share = node("Share", control::k_button, {l + 900, t + 50, l + 900, t + 80});
    share->on_invoke = done;
    m_fixed.push_back(share);
    auto key_box = node("API key", control::k_edit, {l + 320, t + 120, l + 600, t + 150});
    key_box->value = "sk-secret";
    key_box->password = true;
    m_fixed.push_back(key_box);
    auto beta = node("Beta", control::k_text, {l + 700, t + 20, l + 760, t + 40});
    // Replaces the usual three-part id with one of 34 parts.
    beta->runtime_id.assign(34, 7);
    m_fixed.push_back(beta);

    new_chat = node("New chat", control::k_button, {l + 10, t + 120, l + 290, t + 156});
    // Empties the conversation but leaves the draft in the box.
    new_chat->on_invoke = pressed([this] {
        ++new_chats;
        script.messages.clear();
        scroll_offset = 0;
    });
    search = node("Search", control::k_button, {l + 10, t + 160, l + 290, t + 196});
    search->toggled = false;
    for (const char* title : {"Trip plan", "Recipes"}) {
        // chats.size() is the row number, as each entry is added only after it is placed. The
        // first runs from t + 210 to t + 246, the second from t + 250 to t + 286. The first alone
        // is selected, since the list is empty at that point.
        auto entry = node(title, control::k_list_item, {l + 10, t + 210 + std::int32_t(chats.size()) * 40, l + 290,
                                                        t + 246 + std::int32_t(chats.size()) * 40});
        entry->selected = chats.empty();
        chats.push_back(entry);
    }
    // The model picker opens on a real click only.
    model_picker = node("Choose model", control::k_button, {r - 400, t + 8, r - 260, t + 36});
    model_picker->on_click = [this] { menu_open = true; };

    conversation = node("", k_pane, {l + 320, t + 120, r - 20, b - 160});
    conversation->runtime_id[1] = -1;
    conversation->vertically_scrollable = true;
    conversation->on_page_scroll = [this](platform::PageStep step) -> platform::PatternResult<void> {
        // Rounds up: if three messages fit on a page, seven make three pages and scroll_offset
        // stays within 0 to 2. Without messages there are zero pages, and the max keeps the upper
        // bound from falling below 0.
        const int pages = (int(script.messages.size()) + k_shown_messages - 1) / k_shown_messages;
        scroll_offset = std::clamp(scroll_offset + (step == platform::PageStep::up ? 1 : -1), 0, std::max(0, pages - 1));
        return {};
    };

    box = node(codex ? "Do anything" : "Ask anything", control::k_edit, {l + 320, b - 150, r - 120, b - 100});
    send_button = node("Send prompt", control::k_button, {r - 110, b - 150, r - 60, b - 100});
    send_button->on_invoke = pressed([this] { send(); });
    // Must come last, because it writes to both the box and the send button.
    set_draft(script.draft);
}

void FakeOredorWindow::open() {
    Lock held(m_desktop->lock());
    // A second call does nothing, so the start by script and a direct call cannot add two windows.
    if (m_window) return;
    const bool codex = script.app == FakeGptScript::App::codex;
    FakeWindow w;
    w.process_id = codex ? 5200 : 5100;
    w.image_path = codex ? "C:\\Program Files\\WindowsApps\\OpenAI.Codex_26.1.0.0_x64__2p2nqsd0c76g0\\app\\Codex.exe"
                         : "C:\\Users\\Ann\\AppData\\Local\\Programs\\ChatGPT\\ChatGPT.exe";
    w.title = codex ? "Codex" : "ChatGPT";
    w.rect = script.rect;
    w.tree = [this] { return tree(); };
    m_window = m_desktop->add_window(std::move(w));
}

std::vector<FakeNodePtr> FakeOredorWindow::tree() {
    // The native frame lists its caption buttons; the web renderer behind it
    // lists nothing until its accessibility has been asked for.
    std::vector<FakeNodePtr> out(m_fixed.begin(), m_fixed.begin() + 4);
    // The renderer is known by the window's number plus one. Until that is among the woken ones,
    // or for good if the script says inaccessible, only the frame is listed.
    const auto& woken = m_desktop->woken;
    if (script.inaccessible || std::find(woken.begin(), woken.end(), *m_window + 1) == woken.end()) return out;

    out.insert(out.end(), m_fixed.begin() + 4, m_fixed.end());
    out.push_back(new_chat);
    out.push_back(search);
    out.insert(out.end(), chats.begin(), chats.end());
    out.push_back(model_picker);
    out.push_back(conversation);
    // The newest page of messages shows at the bottom; scrolled up a page,
    // the one before it. The rest stays listed, off screen.
    const int count = int(script.messages.size());
    // `last` is one past the newest message shown. With seven messages, three to a page and an
    // offset of 1, it is 4: messages 1 to 3 fill rows 0 to 2, while 0 and 4 to 6 are off screen.
    const int last = count - scroll_offset * k_shown_messages;
    const auto area = conversation->rect;
    for (int i = 0; i < count; ++i) {
        auto message = node(script.messages[std::size_t(i)], control::k_text, {});
        // The index serves as the id, so a message keeps it from one listing to the next although
        // its node is new each time.
        message->runtime_id = {42, 6000, i};
        // A page that is not full fills up from the bottom: a single message where three fit lands
        // in row 2.
        const int row = i - (last - k_shown_messages);
        message->offscreen = i >= last || row < 0;
        // Older messages above the page have negative rows and are all placed at the top row, so
        // no rect reaches above the pane.
        const std::int32_t top = area.top + 10 + std::max(0, row) * k_message_height;
        message->rect = {area.left + 10, top, area.right - 10, top + k_message_height - 10};
        out.push_back(message);
    }
    // Brings box and button in line again, in case script.draft was changed without set_draft().
    set_draft(script.draft);
    out.push_back(box);
    out.push_back(send_button);
    return out;
}

void FakeOredorWindow::set_draft(std::string text) {
    Lock held(m_desktop->lock());
    script.draft = std::move(text);
    // An empty box shows its name as the placeholder, so a reader of the text cannot take "" as
    // the sign of an empty draft.
    box->text = script.draft.empty() ? box->name : script.draft;
    send_button->enabled = !script.draft.empty();
}

void FakeOredorWindow::send() {
    // Enter reaches this even while the button is disabled, so an empty draft has to be stopped
    // here.
    if (script.draft.empty()) return;
    sent.push_back(script.draft);
    script.messages.push_back(script.draft);
    set_draft("");
    // Jumps back to the newest page, where the message just sent is shown.
    scroll_offset = 0;
}

bool FakeOredorWindow::key(platform::Key key, bool control) {
    // False passes the key on to the hooks chained before this one.
    if (m_desktop->focused != box) return false;
    if (control && key == platform::Key::letter_v) {
        // Pasted text is added at the end of the draft. A lost paste, or a clipboard without text,
        // leaves the draft alone, yet the key still counts as used.
        if (!script.paste_lost && m_desktop->clipboard_text) set_draft(script.draft + *m_desktop->clipboard_text);
        return true;
    }
    if (!control && key == platform::Key::enter) {
        send();
        return true;
    }
    return false;
}

nlohmann::json FakeOredorWindow::report() {
    Lock held(m_desktop->lock());
    return {{"app", script.app == FakeGptScript::App::codex ? "codex" : "chatgpt"},
            {"open", m_window.has_value()},
            {"draft", script.draft},
            {"sent", sent},
            {"scroll_offset", scroll_offset},
            {"new_chats", new_chats},
            {"search_on", search->toggled.value_or(false)},
            {"selected", chats[1]->selected.value_or(false) ? "Recipes" : "Trip plan"},
            {"menu_open", menu_open}};
}

}  // namespace orvel::test
