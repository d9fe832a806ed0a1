// The texts of a transcript: cleaning, one-line summaries, details and edit
// sizes, as tables of inputs and what the phone must see.

#include <gtest/gtest.h>

#include <string>

#include "history/transcript_text.hpp"

namespace orvel {
namespace {

using nlohmann::json;

// Appends the whole piece each time, so times counts characters even when one character takes
// several bytes. Zero times gives an empty text, which the loops over text lengths below rely on.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Known elements go together with their content, then blanks at both ends are trimmed. A tag may
// carry attributes, but a longer name such as system-reminderx is another tag and stays, as does a
// tag that is not closed.
TEST(TranscriptText, CleanMessageText) {
    struct Case {
        std::string in, out;
    };
    // Position decides some rows. An agent-message that opens the text, after blanks, empties the
    // whole message, while one further in loses just its element and leaves the spaces on both
    // sides. Of two "Attached:" paragraphs only the last is cut, but the "(Sent from my phone"
    // mark cuts from its first occurrence. In the nested row, taking out the reminder leaves
    // "<command-name>n</command-name>z", which then becomes "z".
    const Case cases[] = {
        {"<system-reminder>be nice</system-reminder>Hello", "Hello"},
        {"<system-reminder attr=\"1\">x</system-reminder> Hello ", "Hello"},
        {"<system-reminderx>kept</system-reminderx>", "<system-reminderx>kept</system-reminderx>"},
        {"<command-name>/clear\nand after", "<command-name>/clear\nand after"},
        {"a<command-name>/x</command-name>b<command-args>1</command-args>c", "abc"},
        {"<local-command-stdout>out</local-command-stdout><local-command-caveat>c</local-command-caveat>ok", "ok"},
        {"<task-notification>t</task-notification><ci-monitor-event>e</ci-monitor-event>ok", "ok"},
        {"<command-message>m</command-message>x<command-message>n</command-message>y", "xy"},
        // An element whose removal forms another tag's element is removed too,
        // since the tags are taken in order.
        {"<command-<system-reminder>r</system-reminder>name>n</command-name>z", "z"},
        {"  \n<agent-message from=\"a\">hi</agent-message> and more", ""},
        {"text <agent-message>x</agent-message> after", "text  after"},
        {"Hi\n\n(Sent from my phone via Orvel.)\n\nAttached: photo-a.jpg", "Hi"},
        {"A\n\nAttached: x\n\nB\n\nAttached: y", "A\n\nAttached: x\n\nB"},
        {"A\n\n(Sent from my phone via Orvel. 1)\n\n(Sent from my phone via Orvel. 2)", "A"},
        {"[Request interrupted by user]", ""},
        {"  [Request interrupted by user for tool use]", ""},
        {"\u3000 wide blanks \u00a0", "wide blanks"},
        {"", ""},
    };
    // EXPECT_EQ carries on after a mismatch, so one broken row does not hide the next; the
    // streamed input tells which row it was.
    for (const auto& c : cases) EXPECT_EQ(clean_message_text(c.in), c.out) << c.in;
}

// Long texts are searched many bytes at a time: the marks are found, and
// near misses are not, wherever they stand in a text, up to its last byte.
TEST(TranscriptText, MarksAnywhereInALongText) {
    // Starts from 0 to 39 put the mark at each offset within a block of 16 or 32 bytes, including
    // places where it straddles two blocks.
    for (std::size_t before = 0; before < 40; ++before) {
        std::string lead = repeated("x", before);
        // The lengths 15, 16 and 17 lie on both sides of a 16-byte step, and 0 leaves nothing
        // behind the mark.
        for (std::size_t after : {0, 1, 15, 16, 17, 40}) {
            std::string tail = repeated("z", after);
            // The tail follows the file name directly, so it belongs to the attachment paragraph
            // and is cut with it.
            EXPECT_EQ(clean_message_text(lead + "\n\nAttached: photo-a.jpg" + tail), lead) << before << " " << after;
            EXPECT_EQ(clean_message_text(lead + "\n\n(Sent from my phone via Orvel." + tail), lead)
                << before << " " << after;
            // Each near miss differs from a real mark in its last character only: an underscore
            // for the space, a comma for the full stop. A search that compares just the beginning
            // would wrongly cut here.
            for (std::string miss : {"\n\nAttached:_", "\n\n(Sent from my phone via Orvel,"}) {
                std::string text = lead + miss + tail;
                // The text must stay whole apart from trimming. With before at 0 it begins with
                // two newlines, which cleaning removes, so comparing with the untrimmed text would
                // fail.
                EXPECT_EQ(clean_message_text(text), trim_view(text)) << before << " " << after;
            }
        }
    }
}

TEST(TranscriptText, LinesWordsAndShortening) {
    // The carriage return of a Windows line end is dropped, not kept at the end of the indented
    // line.
    EXPECT_EQ(indent_lines("a\r\nb\nc"), "   a\n   b\n   c");
    EXPECT_EQ(indent_lines("one"), "   one");
    // An empty text has no line to indent, so no lone spaces come out.
    EXPECT_EQ(indent_lines(""), "");

    EXPECT_EQ(one_line("  many\n words\t here "), "many words here");
    // The limit counts characters, not bytes: 120 of these take 240 bytes in UTF-8 and still fit
    // uncut.
    EXPECT_EQ(one_line(repeated("é", 120)), repeated("é", 120));
    // The ellipsis comes on top of the limit, so 121 characters in give 120 plus the mark, and no
    // character is split.
    EXPECT_EQ(one_line(repeated("é", 121)), repeated("é", 120) + "…");

    EXPECT_EQ(shorten_detail(repeated("ü", 2000)), repeated("ü", 2000));
    // The note is also added beyond the limit, on a line of its own; exactly 2000 characters get
    // no note.
    EXPECT_EQ(shorten_detail(repeated("ü", 2001)), repeated("ü", 2000) + "\n… (shortened)");
}

// A plain string is cleaned like a message and then shortened. An array joins the string "text"
// fields of its parts by newlines, whether or not a part has a type; parts without one are skipped
// and leave no empty line. Other kinds of JSON give an empty text.
TEST(TranscriptText, ToolResultText) {
    struct Case {
        json content;
        std::string out;
    };
    const Case cases[] = {
        {"  plain result \n", "plain result"},
        {json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "image"}}, {{"text", 5}}, {{"text", "b"}}}),
         "a\nb"},
        {json::array({"not a part"}), ""},
        {42, ""},
        {nullptr, ""},
        {"<system-reminder>r</system-reminder>kept", "kept"},
        {repeated("x", 2500), repeated("x", 2000) + "\n… (shortened)"},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_result_text(c.content), c.out) << c.content.dump();
}

TEST(TranscriptText, ToolFileName) {
    // Backslashes separate folders too, and file_path wins over path when both are strings.
    EXPECT_EQ(tool_file_name({{"file_path", "C:\\src\\app.cpp"}, {"path", "/x/other"}}), "app.cpp");
    // A file_path that is not a string counts as absent, so path is tried next.
    EXPECT_EQ(tool_file_name({{"file_path", 3}, {"path", "/x/dir/y.txt"}}), "y.txt");
    EXPECT_EQ(tool_file_name({{"notebook_path", "nb.ipynb"}}), "nb.ipynb");
    // An empty file_path is still a string and wins, so the result is empty and not "p".
    EXPECT_EQ(tool_file_name({{"file_path", ""}, {"path", "/p"}}), "");
    EXPECT_EQ(tool_file_name(json::object()), "");
    EXPECT_EQ(tool_file_name("not an object"), "");
}

// Builds the part shape that the summary, detail and size functions read. Rows that need a missing
// or wrong name or a missing input write their JSON out by hand.
json tool(const char* name, json input) { return {{"type", "tool_use"}, {"name", name}, {"input", std::move(input)}}; }

// File tools show the bare file name, and free text is put on one line with the 120-character
// limit. A blank description falls back to the fixed phrase, while a pattern that is not a string
// leaves the phrase with its trailing space. For mcp tools the prefix goes and each double
// underscore becomes a separator, so list_dir keeps its single one. Without a string name the step
// is called "Tool".
TEST(TranscriptText, StepSummaryForEveryTool) {
    struct Case {
        json part;
        std::string summary;
    };
    const Case cases[] = {
        {tool("Edit", {{"file_path", "/a/b.cpp"}}), "Edited b.cpp"},
        {tool("MultiEdit", {{"file_path", "c.h"}}), "Edited c.h"},
        {tool("NotebookEdit", {{"notebook_path", "n.ipynb"}}), "Edited n.ipynb"},
        {tool("Read", {{"file_path", "D:\\r.txt"}}), "Read r.txt"},
        {tool("Write", {{"file_path", "/w/new.md"}}), "Created new.md"},
        {tool("Bash", {{"description", "List   the\nfiles"}}), "List the files"},
        {tool("Bash", {{"description", "   "}}), "Ran a command"},
        {tool("PowerShell", {{"command", "dir"}}), "Ran a command"},
        {tool("Bash", {{"description", repeated("d", 200)}}), repeated("d", 120) + "…"},
        {tool("Grep", {{"pattern", "TODO\\s"}}), "Searched for TODO\\s"},
        {tool("Grep", {{"pattern", 7}}), "Searched for "},
        {tool("Glob", {{"pattern", "**/*.cpp"}}), "Looked for files **/*.cpp"},
        {tool("Task", {{"description", "Find bugs"}}), "Started an agent: Find bugs"},
        {tool("Agent", {{"description", "Review"}}), "Started an agent: Review"},
        {tool("WebFetch", {{"url", "https://example.org/"}}), "Opened https://example.org/"},
        {tool("WebSearch", {{"query", "weather"}}), "Searched the web: weather"},
        {tool("TodoWrite", {{"todos", json::array()}}), "Updated the to-do list"},
        {tool("mcp__files__list_dir", json::object()), "files › list_dir"},
        {tool("mcp__a__b__c", json::object()), "a › b › c"},
        {json{{"type", "tool_use"}, {"input", json::object()}}, "Tool"},
        {json{{"name", 5}}, "Tool"},
    };
    for (const auto& c : cases) EXPECT_EQ(step_summary(c.part), c.summary) << c.part.dump();
}

TEST(TranscriptText, StepDetailForEveryTool) {
    struct Case {
        json part;
        std::string detail;
    };
    // Search and read tools list chosen fields in a fixed order, so the Grep row gives path,
    // pattern, glob although its input has glob first; the prompt of WebFetch is left out. An Edit
    // with both texts empty falls back to its input as compact JSON, and the mcp row prints
    // indented JSON. Keys come out sorted there because nlohmann::json keeps objects ordered by
    // key.
    const Case cases[] = {
        {tool("Bash", {{"command", "ls -la"}}), "ls -la"},
        {tool("PowerShell", {{"command", ""}}), ""},
        {tool("Bash", json::object()), ""},
        {tool("Bash", {{"command", repeated("c", 2001)}}), repeated("c", 2000) + "\n… (shortened)"},
        {tool("Write", {{"file_path", "/a.txt"}, {"content", "l1\nl2\nl3\n"}}), "/a.txt\n\nl1\nl2\nl3\n"},
        {tool("Write", {{"file_path", "/a.txt"}, {"content", ""}}), ""},
        {tool("Edit", {{"file_path", "/e.cpp"}, {"old_string", "a\r\nb"}, {"new_string", "c"}}),
         "/e.cpp\n\n- a\n- b\n+ c"},
        {tool("Edit", {{"file_path", "/e.cpp"}, {"old_string", ""}, {"new_string", ""}}),
         R"({"file_path":"/e.cpp","new_string":"","old_string":""})"},
        {tool("MultiEdit", {{"file_path", "/m"}, {"edits", json::array()}}), R"({"edits":[],"file_path":"/m"})"},
        {tool("Read", {{"file_path", "/r"}, {"limit", 5}}), "file_path: /r"},
        {tool("Grep", {{"glob", "*.h"}, {"pattern", "x"}, {"path", "/s"}}), "path: /s\npattern: x\nglob: *.h"},
        {tool("WebFetch", {{"url", "https://e.org"}, {"prompt", "p"}}), "url: https://e.org"},
        {tool("WebSearch", {{"query", "q"}}), "query: q"},
        {tool("Glob", {{"pattern", 3}}), ""},
        {tool("mcp__x__y", "raw text input"), "raw text input"},
        {tool("mcp__x__y", {{"b", 1}, {"a", "x"}}), "{\n  \"a\": \"x\",\n  \"b\": 1\n}"},
        {json{{"name", "Other"}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(step_detail(c.part), c.detail) << c.part.dump();
}

// The sizes are lines added, then lines removed. A final newline ends a line and starts no further
// one, so "x\r\ny\r\n" counts 2 and a lone "\n" counts 1. When both counts are zero the result is
// empty, not "+0 -0".
TEST(TranscriptText, EditSizesCountLines) {
    struct Case {
        json part;
        std::string sizes;
    };
    // MultiEdit sums its edits and skips entries that are not objects: 2 + 1 lines added and 1 + 3
    // removed give "+3 -4". Write has no old text to count, so it removes 0, and Read gives
    // nothing even with a new_string in its input.
    const Case cases[] = {
        {tool("Edit", {{"old_string", "one"}, {"new_string", "a\nb\nc"}}), "+3 -1"},
        {tool("Edit", {{"old_string", "x\r\ny\r\n"}, {"new_string", ""}}), "+0 -2"},
        {tool("Edit", {{"old_string", ""}, {"new_string", ""}}), ""},
        {tool("NotebookEdit", {{"new_source", "a\nb"}, {"old_source", "c"}}), "+2 -1"},
        // A text new_string wins over new_source, even when empty.
        {tool("NotebookEdit", {{"new_string", ""}, {"new_source", "a\nb"}}), ""},
        {tool("Write", {{"content", "l1\nl2\nl3"}}), "+3 -0"},
        {tool("Write", {{"content", "\n"}}), "+1 -0"},
        {tool("MultiEdit",
              {{"edits", json::array({{{"old_string", "a"}, {"new_string", "b\nc"}},
                                      {{"old_string", "d\ne\nf"}, {"new_string", "g"}},
                                      "not an edit"})}}),
         "+3 -4"},
        {tool("MultiEdit", {{"edits", "nope"}}), ""},
        {tool("Read", {{"new_string", "a"}}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(edit_sizes(c.part), c.sizes) << c.part.dump();
}

}  // namespace
}  // namespace orvel
