// Typing a phone message into a Claude Desktop chat, against the scripted
// Claude Desktop in virtual time.

#include <gtest/gtest.h>

#include <fstream>

#include "core/encoding.hpp"
#include "desktop/claude_desktop/attachments.hpp"
#include "desktop/claude_desktop/delivery.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "unit/desktop/claude_desktop_desk.hpp"

namespace orvel::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ClaudeDesk;
using test::FakeClaudeScript;

// Delivers phone messages into the scripted Claude Desktop and checks the steps around that.
// type_into_claude_chat gets the driver, the hands, the list of called-back messages and a
// delivery made of title, text, files and click height; the fake then shows which chat is open and
// what was sent. A matching call-back stops a delivery and is used up by it. The later tests work
// without a delivery: they compare message texts, read the prompt box, clean file names and save
// attachments to a temporary folder. not_reached builds the error expected for a chat that can't
// be found.
std::string not_reached(const std::string& title) {
    return "Bad connection \u2014 couldn't reach \u201c" + title + "\u201d just now. Try again.";
}

// Starts in "Chat 0" with a long sidebar, so the target chat has to be found and opened before a
// word is typed. Where opening fails, nothing may be sent, because the words would land in the
// wrong chat.
TEST(TypeIntoClaudeChat, OpensTheChatTypesAndChecksTheBox) {
    // `script` changes the common setup for one case. `enters` counts the Enter presses and so
    // tells how far the delivery got: 0 means it stopped before sending, 1 is a normal send, and 3
    // means the box kept its words and Enter was tried again.
    struct Case {
        const char* what;
        std::function<void(FakeClaudeScript&)> script;
        std::string title;
        std::string error;  // empty: sent into `title`
        std::size_t enters;
    };
    const Case cases[] = {
        {"a chat far down the sidebar", [](auto&) {}, "Chat 20", "", 1},
        {"opens on the second click", [](auto& s) { s.opens_on_click = 2; }, "Chat 3", "", 1},
        {"never opens", [](auto& s) { s.opens_on_click = 0; }, "Chat 3",
         "Couldn't open \u201cChat 3\u201d in Claude Desktop, so it wasn't sent. Try again.", 0},
        // Escape closes the dialog first; with it open nothing would be clicked.
        {"a dialog in the way", [](auto& s) { s.dialog = true; }, "Chat 1", "", 1},
        {"the box keeps the words", [](auto& s) { s.message_stays = true; }, "Chat 1",
         std::string(k_still_in_box), 3},
        {"not in the sidebar", [](auto&) {}, "Nope", not_reached("Nope"), 0},
        {"not installed", [](auto& s) { s.open = false; s.install = FakeClaudeScript::Install::none; }, "Chat 1",
         "Claude Desktop isn't installed", 0},
    };
    for (const auto& c : cases) {
        auto script = test::claude_with_chats(30, 6);
        script.open_chat = "Chat 0";
        // The case's change comes after the common values, so it can override them, and before the
        // desk is built from the script.
        c.script(script);
        ClaudeDesk d(script);
        CalledBackMessages called_back;
        // Stands for text the person had copied; the delivery borrows the clipboard and has to put
        // it back on failure too.
        d.fake->clipboard_text = "kept";
        auto typed = type_into_claude_chat(d.driver(), *d.hands, called_back, {c.title, "Hello  there\nClaude", {}, 110});
        if (c.error.empty()) {
            ASSERT_TRUE(typed) << c.what << ": " << typed.error();
            EXPECT_EQ(d.claude.open_chat, c.title) << c.what;
            // The double blank and the line break arrive unchanged, and the break doesn't send the
            // first line on its own: there is one message and one Enter.
            EXPECT_EQ(d.claude.sent, std::vector<std::string>{"Hello  there\nClaude"}) << c.what;
        } else {
            EXPECT_EQ(typed.error(), c.error) << c.what;
            EXPECT_TRUE(d.claude.sent.empty()) << c.what;
        }
        EXPECT_EQ(d.count("down enter"), c.enters) << c.what;
        // The person's own clipboard text is back, whatever happened.
        EXPECT_EQ(d.fake->clipboard_text, "kept") << c.what;
    }
}

// A box with an empty rectangle gives no point to click, so the click is aimed from the window's
// edges instead.
TEST(TypeIntoClaudeChat, FallsBackToTheWindowWhenTheBoxCantBeMeasured) {
    ClaudeDesk d(test::claude_with_chats(3));
    d.claude.prompt->rect = {0, 0, 0, 0};
    EXPECT_TRUE(d.t.state->settings().change([](Settings& s) { s.claude_click_from_bottom = 90; }));
    // Something else has the focus, and the click at the window can't change that.
    d.fake->focused = std::make_shared<test::FakeNode>();
    // The result of the call below is dropped on purpose: what counts here is where the clicks go
    // and which keys are pressed between them.
    CalledBackMessages called_back;
    (void)type_into_claude_chat(d.driver(), *d.hands, called_back, {"Chat 1", "hi", {}, 90});
    // Middle of the window's width, 90 pixels above its bottom.
    const auto& r = test::FakeClaudeDesktop::k_window_rect;
    std::string aimed = "move " + std::to_string((r.left + r.right) / 2) + "," + std::to_string(r.bottom - 90);
    // At least one, because the retries aim at the same point again.
    EXPECT_GE(d.count(aimed), 1u);
    // Nothing there takes the focus: Escape and another click, twice.
    EXPECT_EQ(d.claude.pressed, (std::vector<std::string>{"Escape", "Escape"}));
}

TEST(TypeIntoClaudeChat, PastesFilesBeforeTheWords) {
    ClaudeDesk d(test::claude_with_chats(3));
    CalledBackMessages called_back;
    // Nothing is created at these paths; they are only handed on and compared.
    std::vector<fs::path> files = {"/tmp/a/photo-x.jpg", "/tmp/b/notes.md"};
    ASSERT_TRUE(type_into_claude_chat(d.driver(), *d.hands, called_back, {"Chat 2", "see these", files, 110}));
    // Both files belong to one message, in the order given, and the words are sent once with them.
    ASSERT_EQ(d.claude.sent_files.size(), 1u);
    EXPECT_EQ(d.claude.sent_files[0], files);
    EXPECT_EQ(d.claude.sent, std::vector<std::string>{"see these"});
}

// A call-back stops one delivery and is used up by it, so the same text sent again on purpose goes
// through.
TEST(TypeIntoClaudeChat, AMessageCalledBackIsNotTypedOnce) {
    ClaudeDesk d(test::claude_with_chats(3));
    CalledBackMessages called_back;
    // The blanks around the recorded text don't matter: it still matches "Please stop".
    called_back.record("  Please stop  ", 0);
    ClaudeDelivery delivery{"Chat 1", "Please stop", {}, 110};
    EXPECT_EQ(type_into_claude_chat(d.driver(), *d.hands, called_back, delivery).error(), k_called_back);
    EXPECT_TRUE(d.claude.sent.empty());
    ASSERT_TRUE(type_into_claude_chat(d.driver(), *d.hands, called_back, delivery));
    EXPECT_EQ(d.claude.sent, std::vector<std::string>{"Please stop"});
}

// The call-back holds one sentence of what was written, while the text to type also carries the
// phone's line and a saved file's line. These added lines must not hide the match.
TEST(TypeIntoClaudeChat, ACallBackStopsTheMessageWithThePhonesAndThisPcsLines) {
    ClaudeDesk d(test::claude_with_chats(3));
    CalledBackMessages called_back;
    called_back.record("Fix the bug.", 0);
    const std::string typed =
        "Fix the bug. Then run the tests.\n\n(Sent from my phone via Orvel.)\n\n"
        "Sent from the phone, saved on this PC: /home/u/Orvel/attachments/k2m4n6p8/log.docx";
    ClaudeDelivery delivery{"Chat 1", typed, {}, 110};
    EXPECT_EQ(type_into_claude_chat(d.driver(), *d.hands, called_back, delivery).error(), k_called_back);
    EXPECT_TRUE(d.claude.sent.empty());
    ASSERT_TRUE(type_into_claude_chat(d.driver(), *d.hands, called_back, delivery));
    // Added lines are left out only for the comparison; what gets sent is the full text.
    EXPECT_EQ(d.claude.sent, std::vector<std::string>{typed});
}

// Saved-file lines are removed from the end, several of them if need be, then the phone's line,
// then outer blanks. The phone's line goes only when a blank line sets it off from words before
// it: alone, or after a single line break, it counts as something the person wrote. A saved-file
// line alone leaves nothing.
TEST(CalledBackMessages, WrittenWordsLeaveOutTheAddedLines) {
    const std::pair<std::string, std::string> cases[] = {
        {"  Hi there \n", "Hi there"},
        {"Hi\n\n(Sent from my phone via Orvel.)", "Hi"},
        {"Hi\n\n(Sent from my phone via Orvel. 2)\n\nSent from the phone, saved on this PC: C:\\a.docx", "Hi"},
        {"Hi\n\nSent from the phone, saved on this PC: /a.docx\nSent from the phone, saved on this PC: /b.zip", "Hi"},
        {"Sent from the phone, saved on this PC: /a.docx", ""},
        {"(Sent from my phone via Orvel.)", "(Sent from my phone via Orvel.)"},
        {"Hi\n(Sent from my phone via Orvel.)", "Hi\n(Sent from my phone via Orvel.)"},
    };
    for (const auto& [message, written] : cases) EXPECT_EQ(written_words(message), written) << message;
}

// A call-back matches the whole written message, or a whole sentence or line of it if it is long
// enough: "Fix the bug." is, "Thanks." is not. Both ends have to fall on a sentence or line edge,
// so "Fix the bug" without its full stop and "Fix the bug.x" don't match. The search goes on after
// a bad spot: "Please, Fix the bug." fails, but the same sentence at the end of that message is
// found.
TEST(CalledBackMessages, MatchWholeMessagesOrTheirSentencesAndAgeOut) {
    struct Case {
        const char* what;
        // Times are in milliseconds. Old entries are dropped when a new one is recorded: at
        // 600'000 the one from 0 is gone, at 599'999 it stays. take() gets no time, so an old
        // entry with no newer one after it still matches.
        std::vector<std::pair<std::string, std::int64_t>> recorded;  // text, at
        std::string message;
        bool taken;
    };
    const Case cases[] = {
        {"the same text", {{"ok", 0}}, "ok", true},
        {"blanks around either", {{" ok\n", 0}}, "  ok ", true},
        // A short call-back must not stop a longer message that merely contains it.
        {"part of a longer message", {{"ok", 0}}, "ok, go ahead with the plan", false},
        {"a short first sentence", {{"Thanks.", 0}}, "Thanks. Now delete the old branch.", false},
        {"the first sentence", {{"Fix the bug.", 0}}, "Fix the bug. Then run the tests.", true},
        {"the last sentence", {{"Then run the tests.", 0}}, "Fix the bug. Then run the tests.", true},
        {"a whole line", {{"Then run the tests", 0}}, "Fix the bug\nThen run the tests\nand push", true},
        {"words inside a sentence", {{"go ahead with", 0}}, "ok, go ahead with the plan", false},
        {"a sentence cut short", {{"Fix the bug", 0}}, "Fix the bug. Then run the tests.", false},
        {"a sentence inside another", {{"Fix the bug.", 0}}, "Please fix the bug. Then run. Fix the bug.x", false},
        {"a sentence found again later", {{"Fix the bug.", 0}}, "Please, Fix the bug. Then run. Fix the bug.", true},
        {"the phone's line after the message", {{"Please stop", 0}}, "Please stop\n\n(Sent from my phone via Orvel.)", true},
        {"the phone's line on the call-back", {{"Please stop\n\n(Sent from my phone via Orvel.)", 0}}, "Please stop", true},
        {"the saved files' lines after the message", {{"Look at this report", 0}},
         "Look at this report\n\nSent from the phone, saved on this PC: /home/u/r.docx", true},
        {"a call-back of the phone's line alone", {{"(Sent from my phone via Orvel.)", 0}},
         "Hi\n\n(Sent from my phone via Orvel.)", false},
        {"an empty call-back", {{"", 0}}, "", false},
        {"a newer call-back drops the 10-minute-old one", {{"old", 0}, {"new", 600'000}}, "old", false},
        {"a 10-minute-old one without a newer call-back", {{"old", 0}}, "old", true},
        {"599 s old when the next arrives", {{"old", 0}, {"new", 599'999}}, "old", true},
    };
    for (const auto& c : cases) {
        CalledBackMessages list;
        for (const auto& [text, at] : c.recorded) list.record(text, at);
        EXPECT_EQ(list.take(c.message), c.taken) << c.what;
        // A match removes its entry, so a second take() of the same message has to fail. For cases
        // that never matched, `c.taken` is false and this line checks nothing more.
        EXPECT_FALSE(list.take(c.message) && c.taken) << c.what << ": taken twice";
    }
}

// Box and probe are compared with each run of blanks and line breaks turned into one blank:
// "Hello\n  there Claude" holds "Hello there". An empty probe is refused, since it would be found
// in whatever the box contains.
TEST(PromptBoxHolds, ComparesWordsJoinedByBlanks) {
    ClaudeDesk d(test::claude_with_chats(1));
    auto window = *d.claude.window();
    struct Case {
        // nullopt stands for a pattern the box doesn't offer, while "" is a box that was read and
        // is empty.
        std::optional<std::string> value;
        std::optional<std::string> text;
        std::string probe;
        bool holds;
    };
    const Case cases[] = {
        {"Hello\n  there Claude", std::nullopt, "Hello there", true},
        {"", std::nullopt, "Hello", false},
        {"anything", std::nullopt, "", false},
        // Without a Value pattern the Text pattern is read.
        {std::nullopt, "first  words here", "first words", true},
        {std::nullopt, std::nullopt, "x", false},
    };
    for (const auto& c : cases) {
        // The desk is shared by the cases, so both fields are set each time and no earlier value
        // remains.
        d.claude.prompt->value = c.value;
        d.claude.prompt->text = c.text;
        EXPECT_EQ(prompt_box_holds(d.driver(), window, c.probe), c.holds) << c.probe;
    }
    // The probe is the start of the text with blanks joined, here 24 characters: "one two three
    // four five" and the blank before "six", which is kept.
    EXPECT_EQ(box_probe("  one\ttwo\n\nthree four five six seven "), "one two three four five ");
    // A message of blanks gives an empty probe, which prompt_box_holds answers with false.
    EXPECT_EQ(box_probe(" \n "), "");
}

// Separators, colons and ".." each become one underscore, so "../../etc/passwd" starts with four.
// Control characters are dropped, and blank names become "document.pdf". Windows device names get
// an underscore in front even with an extension, but "com10" isn't one of them. Long names lose
// the end of the stem and keep the extension: 116 letters and ".pdf" make 120 bytes.
TEST(SafeFileName, KeepsTheNameInsideItsFolder) {
    const std::pair<std::string, std::string> cases[] = {
        {"report.DOCX", "report.DOCX"},
        {"", "document.pdf"},
        {"   ", "document.pdf"},
        {"a:b/c.txt", "a_b_c.txt"},
        {"..", "_"},
        {"../../etc/passwd", "____etc_passwd"},
        {"x\\..\\y", "x___y"},
        {"evil\x01name.md", "evilname.md"},
        {"CON", "_CON"},
        {"lpt1.txt", "_lpt1.txt"},
        {"com10.txt", "com10.txt"},
        {std::string(200, 'a') + ".pdf", std::string(116, 'a') + ".pdf"},
        {std::string(118, 'a') + "\u00e9.pdf", std::string(116, 'a') + ".pdf"},
    };
    for (const auto& [name, safe] : cases) {
        std::string got = safe_file_name(name);
        EXPECT_EQ(got, safe) << name;
        EXPECT_LE(got.size(), k_attachment_name_bytes);
        // With ".." gone from the result, joining it to a folder can't lead upwards.
        EXPECT_EQ(got.find(".."), std::string::npos);
    }
}

// Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an empty
// string, so the comparison fails instead of the helper.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the form in which the phone's pictures and files arrive. The type is free to choose,
// which lets the test pair odd types with ordinary file names.
json data_url(std::string_view bytes, std::string_view type = "image/png") {
    return "data:" + std::string(type) + ";base64," + base64_encode(bytes);
}

TEST(SaveAttachments, SavesPicturesAndFilesForThisUserOnly) {
    test::TempDir dir;
    // Eight parts give five files. The text part isn't a file, and the part with broken base64 and
    // the one without a data URL are skipped without spoiling the rest. The .DOCX goes to `saved`,
    // to be mentioned in the message; the picture and the .MD, .pdf and .txt files go to `pasted`,
    // in their original order.
    json content = json::array({
        {{"type", "text"}, {"text", "see"}},
        {{"type", "image_url"}, {"image_url", {{"url", data_url("PNGDATA")}}}},
        {{"type", "file"}, {"file", {{"filename", "report.DOCX"}, {"file_data", data_url("DOCX", "x/y")}}}},
        {{"type", "file"}, {"file", {{"filename", "notes.MD"}, {"file_data", data_url("# hi", "text/md")}}}},
        {{"type", "file"}, {"file", {{"file_data", data_url("%PDF", "a/pdf")}}}},
        {{"type", "file"}, {"file", {{"filename", "../../escape.txt"}, {"file_data", data_url("x", "t/p")}}}},
        {{"type", "file"}, {"file", {{"filename", "bad.txt"}, {"file_data", "data:x;base64,@@@"}}}},
        {{"type", "image_url"}, {"image_url", "no data url"}},
    });
    auto saved = save_attachments(content, dir.path());
    ASSERT_EQ(saved.pasted.size(), 4u);
    ASSERT_EQ(saved.saved.size(), 1u);
    EXPECT_EQ(saved.pasted[0].parent_path(), dir.path());
    EXPECT_TRUE(saved.pasted[0].filename().string().starts_with("photo-"));
    // Only the length is compared, since the middle of the name differs from run to run: 6 for
    // "photo-", 8 for the middle and 4 for the extension make 18.
    EXPECT_EQ(saved.pasted[0].filename().string().size(), std::string("photo-12345678.jpg").size());
    EXPECT_EQ(saved.saved[0].filename(), "report.DOCX");
    EXPECT_EQ(saved.pasted[1].filename(), "notes.MD");
    // This part came without a file name, so it gets the default one.
    EXPECT_EQ(saved.pasted[2].filename(), "document.pdf");
    EXPECT_EQ(saved.pasted[3].filename(), "____escape.txt");
    for (const auto& path : {saved.pasted[0], saved.pasted[1], saved.pasted[3], saved.saved[0]}) {
        // An exact match, not just a check that the owner has access: a single bit for the group
        // or others would fail it.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << path;
        // Each file lies in the folder or in a sub-folder of its own.
        auto rel = fs::relative(path, dir.path());
        // A relative path that begins with ".." would lie outside the folder, which is what
        // "../../escape.txt" tries for.
        EXPECT_FALSE(rel.string().starts_with("..")) << path;
    }
    // The file holds the decoded bytes and not the base64 text.
    EXPECT_EQ(read_text(saved.pasted[0]), "PNGDATA");
    // A blank line separates the words from the note, the same form that written_words strips
    // again. Blank words are dropped so that the message doesn't start with empty lines, and
    // without saved files the text stays as it is.
    EXPECT_EQ(text_with_notes("see", saved.saved), "see\n\nSent from the phone, saved on this PC: " + saved.saved[0].string());
    EXPECT_EQ(text_with_notes(" ", saved.saved), "Sent from the phone, saved on this PC: " + saved.saved[0].string());
    EXPECT_EQ(text_with_notes("see", {}), "see");
}

}  // namespace
}  // namespace orvel::desktop
