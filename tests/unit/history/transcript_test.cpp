// The transcript reader over files shaped like Claude Code's: what each kind
// of line becomes, how lines merge, and the incremental cache as a running
// chat grows, breaks and is replaced.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "history/pictures.hpp"
#include "history/transcript.hpp"
#include "history/transcript_lines.hpp"
#include "support/temp_dir.hpp"

namespace orvel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string line(const json& value) { return value.dump() + "\n"; }

json user(json content, std::string at = "t-user") {
    return {{"type", "user"}, {"timestamp", at}, {"cwd", "/proj"}, {"message", {{"role", "user"}, {"content", content}}}};
}
json assistant(json content, std::string model = "claude-x", json usage = nullptr) {
    json message = {{"role", "assistant"}, {"content", content}, {"model", model}};
    if (!usage.is_null()) message["usage"] = usage;
    return {{"type", "assistant"}, {"timestamp", "t-assistant"}, {"cwd", "/proj"}, {"message", message}};
}
json part_text(std::string text) { return {{"type", "text"}, {"text", text}}; }
json tool_use(std::string name, json input) {
    return {{"type", "tool_use"}, {"id", "tu"}, {"name", name}, {"input", input}};
}
json tool_result(json content) { return {{"type", "tool_result"}, {"tool_use_id", "tu"}, {"content", content}}; }
json pasted(std::string data) {
    return {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", data}}}};
}
json sidechain(json value) {
    value["isSidechain"] = true;
    return value;
}

// A transcript file in a folder of its own, and the pictures that exist.
class Transcript : public ::testing::Test {
protected:
    Transcript() : cache(files()) {}

    static FileTest files() {
        return [](const std::string& path) {
            static const std::set<std::string> existing = {"/proj/shot.png", "/proj/out.png", "C:\\pics\\b.png"};
            return existing.count(path) > 0;
        };
    }

    fs::path write(const std::string& text, const std::string& name = "s.jsonl") {
        std::ofstream(dir.path() / name, std::ios::binary) << text;
        return dir.path() / name;
    }
    void append(const std::string& text, const std::string& name = "s.jsonl") {
        std::ofstream(dir.path() / name, std::ios::binary | std::ios::app) << text;
    }
    std::vector<HistoryMessage> read(const std::string& name = "s.jsonl") {
        auto messages = cache.read(dir.path() / name);
        EXPECT_TRUE(messages) << messages.error();
        return messages ? messages->to_vector() : std::vector<HistoryMessage>{};
    }
    static std::vector<std::string> roles(const std::vector<HistoryMessage>& messages) {
        std::vector<std::string> out;
        for (const auto& m : messages) out.push_back(m.role);
        return out;
    }

    test::TempDir dir;
    TranscriptCache cache;
};

TEST_F(Transcript, TurnsThinkingStepsAndTokens) {
    write(line(user("Fix the build")) +
          line(assistant(json::array({{{"type", "thinking"}, {"thinking", "  let me look \n"}}}))) +
          line(assistant(json::array({part_text("First.")}), "claude-a")) +
          line(assistant(json::array({part_text("Second.")}), "claude-b")) +
          line(assistant(json::array({tool_use("Read", {{"file_path", "/proj/a.cpp"}}),
                                      tool_use("Edit", {{"file_path", "/proj/a.cpp"}, {"old_string", "x"},
                                                        {"new_string", "y\nz"}})}))) +
          line(user(json::array({tool_result("a\n\n  b\nc"), tool_result("   \n\t")}))) +
          line(assistant(json::array({{{"type", "thinking"}, {"thinking", "again"}},
                                      tool_use("Bash", {{"command", "make"}, {"description", "Build"}})}),
                         "claude-b",
                         {{"input_tokens", 10}, {"cache_read_input_tokens", 20},
                          {"cache_creation_input_tokens", 30}, {"output_tokens", 40}})));
    auto m = read();
    ASSERT_EQ(roles(m), (std::vector<std::string>{"user", "thinking", "assistant", "step", "thinking", "step"}));
    EXPECT_EQ(m[0].text, "Fix the build");
    EXPECT_EQ(m[0].at, "t-user");
    EXPECT_EQ(m[1].text, "let me look");
    EXPECT_EQ(m[2].text, "First.\n\nSecond.");
    EXPECT_EQ(m[2].model, "claude-b");
    EXPECT_EQ(m[3].text, "Read a.cpp\nEdited a.cpp\n→ a  (+2 more)");
    EXPECT_EQ(m[3].details, (std::vector<std::string>{"file_path: /proj/a.cpp", "/proj/a.cpp\n\n- x\n+ y\n+ z",
                                                      "a\n\n  b\nc"}));
    EXPECT_EQ(m[3].sizes, (std::vector<std::string>{"", "+2 -1", ""}));
    EXPECT_EQ(m[5].text, "Build");
    EXPECT_EQ(m[5].context, 100u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(m[i].context, 0u) << i;
}

TEST_F(Transcript, LinesThatAreSkippedOrSpecial) {
    json queued = {{"type", "attachment"}, {"timestamp", "t-q"},
                   {"attachment", {{"type", "queued_command"}, {"prompt", "queued one"}}}};
    json queued_mode = queued;
    queued_mode["attachment"]["commandMode"] = "prompt";
    queued_mode["attachment"]["prompt"] = "queued two";
    json queued_number = queued;
    queued_number["attachment"]["commandMode"] = 3;
    queued_number["attachment"]["prompt"] = "queued three";
    json queued_bash = queued;
    queued_bash["attachment"]["commandMode"] = "bash";
    json meta = user("meta text");
    meta["isMeta"] = true;
    write("not json at all\n" + line(json::array({1, 2})) + line(meta) + line({{"type", "summary"}, {"summary", "s"}}) +
          line(queued) + line(queued_mode) + line(queued_number) + line(queued_bash) +
          line(user("[Request interrupted by user]")) + line(user("<agent-message>x</agent-message>")) +
          "{\"type\": \"user\", \"message\": {\"content\": \"big\", \"n\": 123456789012345678901234567890}}\n" +
          "\n");
    auto m = read();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].text, "queued one");
    EXPECT_EQ(m[0].role, "user");
    EXPECT_EQ(m[0].at, "t-q");
    EXPECT_EQ(m[1].text, "queued two");
    EXPECT_EQ(m[2].text, "queued three");
    // Integers beyond 64 bits are still JSON.
    EXPECT_EQ(m[3].text, "big");
}

TEST_F(Transcript, SidechainsBecomeIndentedSteps) {
    write(line(user("Go")) + line(sidechain(user("Agent prompt\nsecond line"))) +
          line(sidechain(assistant(json::array({{{"type", "thinking"}, {"thinking", "hidden"}}, part_text("agent says"),
                                                 tool_use("Grep", {{"pattern", "x"}})}),
                                   "claude-side", {{"input_tokens", 5}}))) +
          line(sidechain(user(json::array({tool_result("found it")})))) +
          line(sidechain(user("[Request interrupted by user]"))));
    auto m = read();
    ASSERT_EQ(roles(m), (std::vector<std::string>{"user", "step"}));
    EXPECT_EQ(m[1].text, "   Agent prompt    second line\n   agent says\n   Searched for x\n   → found it");
    EXPECT_EQ(m[1].details, (std::vector<std::string>{"", "", "pattern: x", "found it"}));
    EXPECT_EQ(m[1].context, 0u);
    EXPECT_EQ(m[1].model, "");
}

TEST_F(Transcript, PicturesGoWithTheirMessages) {
    std::string data = "iVBORw0KGgo=";
    std::string pc_pasted = pc_picture_name(*pasted_picture_name(pasted(data)));
    write(line(user("Hi\n\nAttached: C:\\x\\photo-ab12.jpg, notes.txt, photo-ab12.jpg")) +
          line(user(json::array({pasted(data)}))) +
          line(user(json::array({part_text("look at /proj/shot.png"), pasted(data)}))) +
          line(assistant(json::array({tool_use("Bash", {{"command", "render"}})}))) +
          line(user(json::array({tool_result("wrote /proj/out.png")}))) +
          line(assistant(json::array({part_text("Here it is: `C:\\pics\\b.png`")}))));
    auto m = read();
    ASSERT_EQ(roles(m), (std::vector<std::string>{"user", "user", "user", "step", "assistant"}));
    EXPECT_EQ(m[0].text, "Hi");
    EXPECT_EQ(m[0].images, (std::vector<std::string>{"photo-ab12.jpg", "photo-ab12.jpg"}));
    EXPECT_EQ(m[1].text, "");
    EXPECT_EQ(m[1].images, std::vector<std::string>{pc_pasted});
    EXPECT_EQ(m[2].images, (std::vector<std::string>{pc_pasted, pc_picture_name("/proj/shot.png")}));
    EXPECT_EQ(m[3].images, std::vector<std::string>{});
    EXPECT_EQ(m[4].images,
              (std::vector<std::string>{pc_picture_name("/proj/out.png"), pc_picture_name("C:\\pics\\b.png")}));
}

TEST_F(Transcript, WaitingPicturesShowOnTheAnswerOnly) {
    write(line(assistant(json::array({part_text("Rendering")}))) +
          line(user(json::array({tool_result("saved /proj/out.png")}))));
    auto m = read();
    ASSERT_EQ(roles(m), (std::vector<std::string>{"assistant", "step"}));
    EXPECT_TRUE(m[0].images.empty());

    // A tool result right after the answer: the picture waits, and the copy
    // given out shows it on the last answer.
    write(line(assistant(json::array({part_text("Rendering")}))) + line(user(json::array({tool_result("x")}))) +
              line(assistant(json::array({part_text("done")}))) +
              line(user(json::array({tool_result("saved /proj/out.png")}))) +
              line(assistant(json::array({{{"type", "thinking"}, {"thinking", "  "}}}))),
          "t.jsonl");
    m = read("t.jsonl");
    ASSERT_EQ(roles(m), (std::vector<std::string>{"assistant", "step", "assistant", "step"}));
    EXPECT_TRUE(m[2].images.empty());

    write(line(assistant(json::array({part_text("A")}))) + line(assistant(json::array({part_text("")}))), "u.jsonl");
    append(line(user(json::array({tool_result("see /proj/out.png")}))), "u.jsonl");
    append(line(assistant(json::array({part_text("")}))), "u.jsonl");
    m = read("u.jsonl");
    ASSERT_EQ(roles(m), (std::vector<std::string>{"assistant", "step"}));
    // The next answer takes the waiting picture; the earlier one never had it.
    append(line(assistant(json::array({part_text("B")}))), "u.jsonl");
    m = read("u.jsonl");
    ASSERT_EQ(roles(m), (std::vector<std::string>{"assistant", "step", "assistant"}));
    EXPECT_TRUE(m[0].images.empty());
    EXPECT_EQ(m[2].images, std::vector<std::string>{pc_picture_name("/proj/out.png")});

    // An answer last in the file shows pictures still waiting on the copy
    // given out; the cache keeps them waiting for the next answer.
    write(line(assistant(json::array({part_text("A")}))) +
              line(assistant(json::array({part_text(""), {{"type", "image_ref"}, {"file_path", "/proj/shot.png"}}}))),
          "v.jsonl");
    m = read("v.jsonl");
    ASSERT_EQ(roles(m), (std::vector<std::string>{"assistant"}));
    EXPECT_EQ(m[0].images, std::vector<std::string>{pc_picture_name("/proj/shot.png")});
    append(line(user("next")) + line(assistant(json::array({part_text("B")}))), "v.jsonl");
    m = read("v.jsonl");
    ASSERT_EQ(roles(m), (std::vector<std::string>{"assistant", "user", "assistant"}));
    EXPECT_TRUE(m[0].images.empty());
    EXPECT_EQ(m[2].images, std::vector<std::string>{pc_picture_name("/proj/shot.png")});
}

// Lines are read where the parser holds them, keys in the order written;
// pictures are still found as in a parsed value: keys in byte order, the
// last of repeated keys.
TEST_F(Transcript, PicturesInObjectsWrittenOutOfOrder) {
    std::string text =
        R"({"type":"assistant","cwd":"/proj","message":{"content":[{"type":"text","text":"done"},)"
        R"({"type":"image_ref","file":"/proj/out.png","a":"C:\\pics\\b.png","file":"/proj/shot.png"}]}})";
    write(text + "\n");
    auto m = read();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].images,
              (std::vector<std::string>{pc_picture_name("C:\\pics\\b.png"), pc_picture_name("/proj/shot.png")}));

    TranscriptBuilder builder(files());
    builder.add_line(*transcript_line_from_json(json::parse(text)));
    EXPECT_EQ(builder.answer().to_vector(), m);
}

// A read tests each picture path once, and the next read tests it again: a
// picture made after one read shows with the lines read after it.
TEST(TranscriptFiles, PicturePathsAreTestedOnceARead) {
    test::TempDir dir;
    std::set<std::string> existing;
    std::vector<std::string> tested;
    TranscriptCache cache([&](const std::string& path) {
        tested.push_back(path);
        return existing.count(path) > 0;
    });
    fs::path path = dir.path() / "s.jsonl";
    std::ofstream(path, std::ios::binary) << line(assistant(json::array({part_text("see /proj/new.png")}))) +
                                                 line(user("next")) +
                                                 line(assistant(json::array({part_text("still /proj/new.png")})));
    auto first = cache.read(path);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->back().images.empty());
    EXPECT_EQ(tested, std::vector<std::string>{"/proj/new.png"});

    existing.insert("/proj/new.png");
    std::ofstream(path, std::ios::binary | std::ios::app)
        << line(user("and now")) + line(assistant(json::array({part_text("now /proj/new.png")})));
    auto second = cache.read(path);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 5u);
    EXPECT_TRUE((*second)[2].images.empty());
    EXPECT_EQ(second->back().images, std::vector<std::string>{pc_picture_name("/proj/new.png")});
    EXPECT_EQ(tested, (std::vector<std::string>{"/proj/new.png", "/proj/new.png"}));
}

TEST_F(Transcript, LineEndingsAndBrokenBytes) {
    std::string cut = "caf\xC3";  // the second byte of é never came
    std::string unfinished = "{\"type\":\"user\",\"message\":{\"content\":\"last\"}}";
    write(line(user("one")).substr(0, line(user("one")).size() - 1) + "\r\n" +
          "{\"type\":\"user\",\"message\":{\"content\":\"" + cut + "\"}}\n" + unfinished);
    auto m = read();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].text, "one");
    EXPECT_EQ(m[1].text, "caf\uFFFD");
    EXPECT_EQ(cache.offsets().begin()->second, fs::file_size(dir.path() / "s.jsonl") - unfinished.size());

    // The unfinished last line is read once its line feed arrives; a
    // character split by the writer is whole by then.
    append("\n{\"type\":\"user\",\"message\":{\"content\":\"na\xC3");
    m = read();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[2].text, "last");
    append("\xAFve\"}}\n");
    m = read();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[3].text, "naïve");
}

TEST_F(Transcript, IncrementalReadsAndReplacedFiles) {
    // The first line is longer than the bytes compared at every read.
    const std::string opening(TranscriptCache::k_head_bytes, 'x');
    auto path = write(line(user(opening)) + line(assistant(json::array({part_text("reply")}))));
    ASSERT_EQ(read().size(), 2u);

    // Earlier lines past the first bytes are never read again: changing them
    // in place (same size) changes nothing, while the appended line is read.
    std::string changed = line(user(opening)) + line(assistant(json::array({part_text("REPLY")})));
    write(changed);
    append(line(assistant(json::array({part_text("more")}))));
    auto m = read();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].text, opening);
    EXPECT_EQ(m[1].text, "reply\n\nmore");

    // An unchanged file is answered from the cache.
    EXPECT_EQ(read(), m);

    // A shorter file was replaced: read from the start.
    write(line(user("new chat")));
    m = read();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, "new chat");
    EXPECT_EQ(cache.offsets().at(path), fs::file_size(path));

    // A file that is gone is an error with the system's text, and the entry
    // goes with it.
    fs::remove(path);
    auto gone = cache.read(path);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "No such file or directory");
    EXPECT_EQ(cache.offsets().count(path), 1u) << "a failed size leaves the cache as it was";
}

TEST_F(Transcript, AnotherFileAtThePathIsReadFromItsStart) {
    const std::string old_chat = line(user("old chat")) + line(assistant(json::array({part_text("old reply")})));
    auto path = write(old_chat);
    ASSERT_EQ(read().size(), 2u);

    // Another file, longer, moved into the path's place: read whole, not on
    // from where the old one ended.
    const std::string new_chat = line(user("new chat")) + line(assistant(json::array({part_text("a new reply")}))) +
                                 line(user("and more"));
    ASSERT_GT(new_chat.size(), old_chat.size());
    {
        std::ofstream(dir.path() / "other.jsonl", std::ios::binary) << new_chat;
    }
    fs::rename(dir.path() / "other.jsonl", path);
    auto m = read();
    ASSERT_EQ(roles(m), (std::vector<std::string>{"user", "assistant", "user"}));
    EXPECT_EQ(m[0].text, "new chat");
    EXPECT_EQ(m[2].text, "and more");
    EXPECT_EQ(cache.offsets().at(path), new_chat.size());

    // The same file written anew in place, longer, its first bytes changed.
    const std::string rewritten = line(user("NEW CHAT")) + line(assistant(json::array({part_text("a newer reply")}))) +
                                  line(user("and more, and more"));
    ASSERT_GT(rewritten.size(), new_chat.size());
    write(rewritten);
    m = read();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].text, "NEW CHAT");
    EXPECT_EQ(m[1].text, "a newer reply");
    EXPECT_EQ(m[2].text, "and more, and more");

    // A chat that only grows is still read on from where it was.
    append(line(assistant(json::array({part_text("appended")}))));
    m = read();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].text, "NEW CHAT");
    EXPECT_EQ(m[3].text, "appended");
    EXPECT_EQ(cache.offsets().at(path), fs::file_size(path));
}

TEST_F(Transcript, SeventhTranscriptEmptiesTheCache) {
    for (int i = 0; i < 7; ++i) write(line(user("chat " + std::to_string(i))), std::to_string(i) + ".jsonl");
    for (int i = 0; i < 6; ++i) read(std::to_string(i) + ".jsonl");
    EXPECT_EQ(cache.offsets().size(), 6u);
    // Reading a held one again keeps all six.
    read("3.jsonl");
    EXPECT_EQ(cache.offsets().size(), 6u);
    auto m = read("6.jsonl");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, "chat 6");
    auto held = cache.offsets();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.begin()->first, dir.path() / "6.jsonl");
    // Paths are compared as paths: a doubled separator is the same transcript.
    ASSERT_TRUE(cache.read(dir.path().string() + "//6.jsonl"));
    EXPECT_EQ(cache.offsets().size(), 1u);
}

TEST_F(Transcript, ManyMessagesShareSealedBlocks) {
    std::string text;
    for (int i = 0; i < 600; ++i) text += line(user("u" + std::to_string(i))) + line(assistant("a" + std::to_string(i)));
    write(text);
    auto first = cache.read(dir.path() / "s.jsonl");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1200u);
    append(line(assistant("tail")));
    auto second = cache.read(dir.path() / "s.jsonl");
    ASSERT_TRUE(second);
    // The earlier answer is a snapshot: the merge into the last answer
    // doesn't reach it.
    EXPECT_EQ(first->back().text, "a599");
    EXPECT_EQ(second->back().text, "a599\n\ntail");
    for (std::size_t i = 0; i < 1200; i += 97)
        EXPECT_EQ((*second)[i].text, (i % 2 ? "a" : "u") + std::to_string(i / 2)) << i;
    std::size_t n = 0;
    for (const auto& m : *second) n += m.role == "user";
    EXPECT_EQ(n, 600u);
}

// A cache with small bounds, so that their effects show on small files.
class BoundedTranscript : public Transcript {
protected:
    static constexpr std::size_t k_line = 4096;
    static constexpr std::size_t k_held = 96 * 1024;
    TranscriptCache bounded{is_existing_file, {/*held*/ k_held, /*line*/ k_line, /*whole*/ 32 * 1024}};

    std::vector<HistoryMessage> read_bounded(const std::string& name = "s.jsonl") {
        auto messages = bounded.read(dir.path() / name);
        EXPECT_TRUE(messages) << messages.error();
        return messages ? messages->to_vector() : std::vector<HistoryMessage>{};
    }
};

TEST_F(BoundedTranscript, LinesTooLongArePassedOverOnceAndNeverReadAgain) {
    std::string junk(3 * k_line, 'x');
    auto path = write(line(user("before")) + "{\"type\":\"user\",\"message\":{\"content\":\"" + junk);
    auto m = read_bounded();
    ASSERT_EQ(m.size(), 1u);
    // The long line is passed over as far as it was written, not kept to be
    // read again at the next call.
    EXPECT_EQ(bounded.offsets().at(path), fs::file_size(path));

    // Its end arrives with the next line: that one is read, the long one not.
    append(junk + "\"}}\n" + line(user("after")));
    m = read_bounded();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].text, "after");
    EXPECT_EQ(bounded.offsets().at(path), fs::file_size(path));

    // A long line inside what a read finds, and one just below the limit.
    std::string near(k_line - 200, 'y');
    append(line(user(std::string(5 * k_line, 'z'))) + line(user(near)) + line(user("last")));
    m = read_bounded();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[2].text, near);
    EXPECT_EQ(m[3].text, "last");
}

TEST_F(BoundedTranscript, HeldBytesStayWithinTheLimit) {
    // Three transcripts of about 37 KB of messages each against 96 KB.
    for (const char* name : {"a.jsonl", "b.jsonl", "c.jsonl"}) {
        std::string text;
        for (int i = 0; i < 30; ++i) text += line(user(std::string(1000, 'm')));
        write(text, name);
    }
    read_bounded("a.jsonl");
    read_bounded("b.jsonl");
    read_bounded("a.jsonl");  // a is now used after b
    read_bounded("c.jsonl");
    auto held = bounded.offsets();
    EXPECT_EQ(held.count(dir.path() / "b.jsonl"), 0u) << "the one read longest ago goes first";
    EXPECT_EQ(held.count(dir.path() / "a.jsonl"), 1u);
    EXPECT_EQ(held.count(dir.path() / "c.jsonl"), 1u);
    EXPECT_LE(bounded.held_bytes(), k_held);

    // A reader that only passes through keeps nothing new, and finds what is held.
    auto passing = bounded.read(dir.path() / "b.jsonl", TranscriptCache::Keep::if_held);
    ASSERT_TRUE(passing);
    EXPECT_EQ(passing->size(), 30u);
    EXPECT_EQ(bounded.offsets().count(dir.path() / "b.jsonl"), 0u);
    append(line(user("new")), "a.jsonl");
    auto updated = bounded.read(dir.path() / "a.jsonl", TranscriptCache::Keep::if_held);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->size(), 31u);
    EXPECT_EQ(bounded.offsets().at(dir.path() / "a.jsonl"), fs::file_size(dir.path() / "a.jsonl"));
}

TEST_F(BoundedTranscript, LongChatsThinTheirOldestMessages) {
    // 1,200 messages of 10,000 bytes or 2 details of 800: far past 32 KB.
    std::string body = std::string(400, 'd') + "\n" + std::string(399, 'e');
    auto turns = [&](int from, int to) {
        std::string text;
        for (int i = from; i < to; ++i)
            text += line(user("u" + std::to_string(i) + std::string(10'000, 'w'))) +
                    line(user(json::array({tool_result(body), tool_result(body)})));
        return text;
    };
    auto path = write(turns(0, 600));
    TranscriptCache thin(is_existing_file, {/*held*/ 1u << 30, /*line*/ 1u << 20, /*whole*/ 32 * 1024});
    auto read = thin.read(path);
    ASSERT_TRUE(read);
    auto m = read->to_vector();
    ASSERT_EQ(m.size(), 1200u);
    // The oldest are cut with a mark; the last block is whole.
    EXPECT_EQ(m[0].text, "u0" + std::string(TranscriptBuilder::k_thin_text_chars - 2, 'w') + "…");
    EXPECT_EQ(m[1].details.size(), 2u);
    EXPECT_EQ(m[1].details[0], body.substr(0, TranscriptBuilder::k_thin_detail_chars) + "…");
    EXPECT_EQ(m.back().details[0], body);
    EXPECT_EQ(m[1198].text, "u599" + std::string(10'000, 'w'));
    // What a thinned chat holds grows by far less than what it reads.
    TranscriptCache whole;
    ASSERT_TRUE(whole.read(path));
    std::size_t thin_before = thin.held_bytes(), whole_before = whole.held_bytes();
    append(turns(600, 1200));
    ASSERT_TRUE(thin.read(path));
    ASSERT_TRUE(whole.read(path));
    EXPECT_LT(thin.held_bytes() - thin_before, (whole.held_bytes() - whole_before) / 2);
}

// Both ways of reading a line give the same line.
TEST(TranscriptLines, FastParserAgreesWithJsonValues) {
    const std::string lines[] = {
        R"({"type":"user","isMeta":false,"cwd":"/p","timestamp":"t","message":{"content":[{"type":"text","text":"x","n":-3,"f":1.5,"b":true,"z":null}]}})",
        R"({"type":"assistant","isSidechain":false,"message":{"model":"m","content":"hi","usage":{"input_tokens":1,"output_tokens":-5,"cache_read_input_tokens":2.0,"cache_creation_input_tokens":18446744073709551615}}})",
        R"({"type":"assistant","isSidechain":true,"message":{"model":7,"content":[]}})",
        R"({"type":"user","type":"assistant","message":{"content":"repeated keys: last wins"}})",
        R"({"attachment":{"type":"queued_command","commandMode":null,"prompt":["a"]}})",
        R"({"attachment":{"type":"queued_command","commandMode":"bash","prompt":"p"},"type":"user"})",
        R"({"type":"user","isMeta":true})",
        R"({"type":"user","message":"not an object"})",
        R"({"type":"system"})",
        R"([1,2])",
    };
    TranscriptLineParser parser;
    for (const auto& text : lines) {
        std::string padded = text + std::string(TranscriptLineParser::k_padding, ' ');
        auto fast = parser.parse(std::string_view(padded).substr(0, text.size()));
        auto slow = transcript_line_from_json(json::parse(text));
        ASSERT_EQ(fast.has_value(), slow.has_value()) << text;
        if (!fast) continue;
        EXPECT_EQ(fast->kind, slow->kind) << text;
        EXPECT_EQ(fast->role, slow->role) << text;
        EXPECT_EQ(fast->at, slow->at) << text;
        EXPECT_EQ(fast->cwd, slow->cwd) << text;
        EXPECT_EQ(fast->model, slow->model) << text;
        EXPECT_EQ(fast->content, slow->content) << text;
        EXPECT_EQ(fast->content.dump(), slow->content.dump()) << text;
        EXPECT_EQ(fast->tokens, slow->tokens) << text;
    }
}

}  // namespace
}  // namespace orvel
