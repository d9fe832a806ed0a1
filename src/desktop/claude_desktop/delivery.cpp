/*
 * Turns a chat request into keystrokes in Claude Desktop and the outcome into an HTTP reply. The
 * newest user message is taken from the body, its attachments are saved on the blocking pool, and
 * then the delivery waits at a gate shared through the Claude memory, so that one delivery types
 * at a time. The typing job holds the Claude lock while it opens the chat, pastes files, then the
 * words, and checks that they left the box. Requests by session id are first turned into a title
 * and then take the same path.
 */
#include "desktop/claude_desktop/delivery.hpp"

#include <fmt/format.h>

#include "api/guard.hpp"
#include "app/chat_text.hpp"
#include "app/orvel_folders.hpp"
#include "app/activity_log.hpp"
#include "app/settings_store.hpp"
#include "core/json_io.hpp"
#include "core/text.hpp"
#include "desktop/claude_desktop/attachments.hpp"
#include "desktop/claude_desktop/session_index.hpp"
#include "desktop/job.hpp"
#include "desktop/window_hands.hpp"

namespace orvel::desktop {
namespace {

using nlohmann::json;
using platform::Key;

constexpr std::int64_t k_delivery_focus_wait_ms = 500;
constexpr std::int64_t k_dialog_wait_ms = 400;
constexpr std::int64_t k_chat_open_wait_ms = 1500;
constexpr std::int64_t k_delivery_click_wait_ms = 300;
constexpr std::int64_t k_escape_wait_ms = 500;
constexpr std::int64_t k_file_paste_wait_ms = 1200;
constexpr std::int64_t k_look_wait_ms = 700;
constexpr int k_focus_rounds = 2;
constexpr int k_looks = 3;
constexpr std::size_t k_probe_chars = 24;
// Ten tries with 600 ms before each give the button at least 6 seconds to appear.
constexpr int k_switch_model_tries = 10;
constexpr std::int64_t k_switch_model_wait_ms = 600;

// The words of `text` joined by single blanks.
std::string joined_words(std::string_view text) {
    std::string joined;
    for (const auto& word : split_white_space(text)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return joined;
}

// Claude Desktop may show a dialog (an update, an error) over the chat; one
// Escape closes it.
void dismiss_dialog(const DesktopDriver& driver, platform::WindowHandle window) {
    auto elements = claude_elements(driver, window);
    if (!elements) return;
    for (const auto& e : *elements) {
        auto type = e.element->localized_control_type();
        if (!type || to_lower_ascii(*type) != "dialog") continue;
        (void)click_key(driver, Key::escape);
        driver.sleep_ms(k_dialog_wait_ms);
        // Stops at the first dialog found: with nothing left to close, another Escape would reach
        // the chat, where it can stop an answer.
        return;
    }
}

Result<void> click_entry(const DesktopDriver& driver, platform::WindowHandle window, const std::string& title) {
    auto clicked = click_sidebar_chat(driver, window, title);
    if (clicked) driver.sleep_ms(k_chat_open_wait_ms);
    return clicked;
}

// Opens the chat; a chat that shows another one after the first click gets
// a second click.
Result<void> open_chat(const DesktopDriver& driver, platform::WindowHandle window, const std::string& title) {
    auto clicked = click_entry(driver, window, title);
    if (!clicked) return clicked;
    // Anything but a clear no counts as open, so a window that can't tell which chat it shows
    // doesn't block the delivery.
    if (open_chat_is(driver, window, title) != OpenChat::no) return {};
    clicked = click_entry(driver, window, title);
    if (!clicked) return clicked;
    if (open_chat_is(driver, window, title) != OpenChat::no) return {};
    return tl::unexpected(
        fmt::format("Couldn't open \u201c{}\u201d in Claude Desktop, so it wasn't sent. Try again.", title));
}

bool prompt_has_focus(const DesktopDriver& driver) {
    auto session = driver.desktop.automation->open_session();
    if (!session) return true;  // can't tell: the check ends
    auto focused = (*session)->focused_element();
    if (!focused) return true;
    // A focused element whose type or name can't be read counts as not the box, unlike a focus
    // that can't be found at all, which passes above.
    auto type = (*focused)->control_type();
    auto name = (*focused)->name();
    return type && name && *type == control::k_edit && *name == k_prompt_box;
}

// The click may land on something else (a tooltip, a menu): Escape and aim
// at the box again, twice at most.
void make_sure_of_focus(const DesktopDriver& driver, platform::WindowHandle window,
                        ScreenPoint point) {
    for (int round = 0; round < k_focus_rounds; ++round) {
        if (prompt_has_focus(driver)) return;
        (void)click_key(driver, Key::escape);
        driver.sleep_ms(k_escape_wait_ms);
        // Aims at the box's present centre, since Escape may have changed the layout; if the box
        // isn't found, the earlier point is used again. After the second round the delivery goes
        // on without another look.
        if (auto box = prompt_box_center(driver, window)) point = *box;
        click_at(driver, point.x, point.y);
        driver.sleep_ms(k_delivery_click_wait_ms);
    }
}

void paste_files(const DesktopDriver& driver, const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) {
        // A file the clipboard won't take is left out rather than failing the message.
        if (!driver.desktop.clipboard->set_files({file})) continue;
        control_click(driver, Key::letter_v);
        // The next file or the words will replace the clipboard's content, so Claude Desktop needs
        // this time to take the file first.
        driver.sleep_ms(k_file_paste_wait_ms);
    }
}

// The words have left the box once it no longer holds the probe; Enter is
// pressed again twice at most.
Result<void> check_sent(const DesktopDriver& driver, platform::WindowHandle window,
                        const std::string& probe) {
    // Looks come after 700 ms waits, with Enter pressed after the first and second only. The third
    // look judges the last Enter, and words still there then make the delivery fail.
    for (int look = 1; look <= k_looks; ++look) {
        driver.sleep_ms(k_look_wait_ms);
        if (!prompt_box_holds(driver, window, probe)) return {};
        if (look == k_looks) break;
        // Enter goes to whatever has the focus, so the box is clicked first when it can be found.
        if (auto box = prompt_box_center(driver, window)) {
            click_at(driver, box->x, box->y);
            driver.sleep_ms(k_delivery_click_wait_ms);
        }
        (void)click_key(driver, Key::enter);
    }
    return tl::unexpected(std::string(k_still_in_box));
}

Result<void> type_into_window(const DesktopDriver& driver, CalledBackMessages& called_back,
                              const ClaudeDelivery& delivery) {
    // Asked before the window is touched, so a message cancelled while it waited its turn neither
    // starts Claude Desktop nor brings it forward.
    if (called_back.take(delivery.text)) return tl::unexpected(std::string(k_called_back));
    auto window = ensure_claude_window(driver, StartClaude::yes);
    if (!window) return tl::unexpected(window.error());
    bring_forward(driver, *window, k_delivery_focus_wait_ms);
    dismiss_dialog(driver, *window);
    auto opened = open_chat(driver, *window, delivery.title);
    if (!opened) return opened;
    auto point = typing_point(driver, *window, delivery.click_from_bottom);
    if (!point) return tl::unexpected(point.error());
    click_at(driver, point->x, point->y);
    driver.sleep_ms(k_delivery_click_wait_ms);
    make_sure_of_focus(driver, *window, *point);
    // Files go in before the words, because pasting the words ends with sending the message.
    paste_files(driver, delivery.pasted_files);
    // The phone may have called it back while the chat was being opened.
    if (called_back.take(delivery.text)) return tl::unexpected(std::string(k_called_back));
    auto typed = typing_outcome(type_via_clipboard(driver, delivery.text, paste_and_send),
                                "couldn't type into Claude Desktop: {}");
    if (!typed) return typed;
    return check_sent(driver, *window, box_probe(delivery.text));
}

// Searches from the end, so the newest user message wins over earlier ones in the same body. The
// pointer leads into `body` and is valid only as long as that lives; null when there is no message
// list or no user message.
const json* last_user_message(const json& body) {
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return nullptr;
    const auto& messages = body["messages"];
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (json_text_or(*it, "role") == "user") return &*it;
    return nullptr;
}

// Skips leading white space a whole character at a time, so blanks of several bytes are passed
// correctly. "  /model opus" matches and "use /model" doesn't; only the start is compared, so
// "/models" matches too.
bool asks_to_switch_model(const std::string& text) {
    std::string_view rest = text;
    std::size_t i = 0;
    while (i < rest.size()) {
        std::size_t at = i;
        if (!is_white_space(next_char(rest, at))) break;
        i = at;
    }
    return rest.substr(i).starts_with("/model");
}

Task<http::Reply> deliver_by_session(DesktopDeps deps, ChatCall call) {
    // The lookup owns copies of the account and the id, because it runs on the blocking pool; the
    // body stays in `call` until the title is known.
    auto lookup = [account = deps.settings->saved_claude_account(), id = call.name] {
        return title_for_session(id, account);
    };
    auto title = co_await run_blocking(std::move(lookup));
    if (!title) co_return error_response(*deps.log, 404, "That chat isn't open on this PC any more.");
    co_return co_await deliver_to_claude_desktop(std::move(deps), std::move(*title), std::move(call.body));
}

}  // namespace

// Joining the words before cutting makes the probe independent of how the box breaks lines: "Fix
// the" and "build" on the next line become "Fix the build". prompt_box_holds joins the box's text
// the same way.
std::string box_probe(std::string_view text) { return take_chars(joined_words(text), k_probe_chars); }

bool prompt_box_holds(const DesktopDriver& driver, platform::WindowHandle window, std::string_view probe) {
    auto elements = claude_elements(driver, window);
    if (!elements) return false;
    auto box = std::find_if(elements->begin(), elements->end(), [](const ClaudeElement& e) {
        return e.control_type == control::k_edit && e.name == k_prompt_box;
    });
    if (box == elements->end()) return false;
    auto text = box->element->value();
    // Some boxes give no value, so their document text is read instead. When neither can be read,
    // the box counts as not holding the probe.
    if (!text) {
        auto document = box->element->document_text();
        if (!document) return false;
        text = std::move(*document);
    }
    // An empty probe would be found in any text and make the box look full for good. A message
    // without words therefore passes check_sent at the first look.
    if (probe.empty()) return false;
    return joined_words(*text).find(probe) != std::string::npos;
}

Result<void> type_into_claude_chat(const DesktopDriver& driver, WindowHands& hands, CalledBackMessages& called_back,
                                   ClaudeDelivery delivery) {
    // Held until the function returns, so the check that follows the typing, with its clicks and
    // Enters, is covered as well.
    auto held = hands.hold_claude_desktop();
    return type_into_window(driver, called_back, delivery);
}

void switch_claude_model(const DesktopDriver& driver, ActivityLog& log) {
    for (int attempt = 0; attempt < k_switch_model_tries; ++attempt) {
        // Waits before each try, the first included, as the button needs time to appear after the
        // message went in. A closed window or a missing button just uses up one try.
        driver.sleep_ms(k_switch_model_wait_ms);
        auto window = ensure_claude_window(driver, StartClaude::no);
        if (!window || !press_claude_button(driver, *window, "Switch model")) continue;
        log.info("Pressed Switch model in Claude Desktop for the phone");
        return;
    }
}

Task<http::Reply> deliver_to_claude_desktop(DesktopDeps deps, std::string title, json body) {
    const json* message = last_user_message(body);
    // Copied out of the body; without a user message or its content it stays null, which has no
    // parts to save.
    json content = message && message->contains("content") ? (*message)["content"] : json();
    std::string text = message_text(content);
    auto save = [content, folder = attachments_dir(deps.settings->snapshot().claude_reply_dir)] {
        return save_attachments(content, folder);
    };
    // Saving happens before the gate is taken, so a large attachment doesn't hold up another
    // delivery, and an empty message is refused without waiting.
    SavedAttachments files = co_await run_blocking(std::move(save));
    if (trim(text).empty() && files.pasted.empty() && files.saved.empty())
        co_return error_response(*deps.log, 400, "Nothing to send.");

    ClaudeDelivery delivery{title, text_with_notes(text, files.saved), std::move(files.pasted), 110};
    auto gate = co_await deps.claude->delivery_gate.lock();
    deps.log->info(fmt::format("Typing your message into Claude Desktop \u2192 {}", title));
    // Read again once the gate is passed, so a setting changed during the wait counts; it replaces
    // the 110 given above.
    delivery.click_from_bottom = deps.settings->snapshot().claude_click_from_bottom;
    auto job = [driver = driver_of(deps), hands = deps.hands, memory = deps.claude, delivery = std::move(delivery)] {
        return type_into_claude_chat(driver, *hands, memory->called_back, delivery);
    };
    auto typed = co_await run_job(std::move(job));
    gate.release();
    // The outer result tells whether the job ran and the inner one whether the typing worked.
    // Moving an inner error outwards lets a single check turn both into the 502.
    if (typed && !*typed) typed = tl::unexpected(typed->error());
    if (!typed) co_return error_response(*deps.log, 502, fmt::format("Claude Desktop: {}", typed.error()));

    // Tests the phone's own text, not the one with the file notes, and is reached only after a
    // successful delivery.
    if (asks_to_switch_model(text)) {
        // Claude Desktop shows its model menu only after the message went in;
        // the phone's answer doesn't wait for it.
        asio::post(blocking_pool(), [driver = driver_of(deps), log = deps.log] { switch_claude_model(driver, *log); });
    }
    co_return http::json_response(200, json{{"delivered", true}});
}

// Each handler keeps its own copy of `deps`, so the table can outlive this call. `call.name` is a
// chat title in the first row and a session id in the second.
BackendTable claude_desktop_backend_rows(DesktopDeps deps) {
    auto by_title = [deps](ChatCall call) {
        return deliver_to_claude_desktop(deps, std::move(call.name), std::move(call.body));
    };
    auto by_session = [deps](ChatCall call) { return deliver_by_session(deps, std::move(call)); };
    return {{"claude-desktop", by_title}, {"claude-desktop-id", by_session}};
}

}  // namespace orvel::desktop
