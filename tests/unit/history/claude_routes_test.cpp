// GET /v1/orvel/claude/history and GET /v1/orvel/claude/picture over the real
// route table, with a home of temporary folders holding Claude Desktop's
// index, the transcripts and the pictures they name.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "history/pictures.hpp"
#include "support/chat_serving.hpp"
#include "support/fake_claude.hpp"
#include "support/temp_dir.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests put a chat index, transcripts and pictures into temporary folders, then ask a running
// server for them over HTTP and compare status, JSON and bytes with what was written. chat() lays
// down an index entry and its transcript under one shared id, and get() sends the request with a
// bearer code, with history() and picture() on top of it. The fixture points the runtime folder
// and the attachments setting at temporary folders before a test body runs. Picture names computed
// from a path or a pasted part are checked against the history answer and then sent back to the
// picture route with the chat's title.
const std::string k_sessions = "home/me/.config/Claude/claude-code-sessions/acc1/group/";
// The project folder is called p, which is what the odd ids "../p/s1" and "p:s1" further down aim
// at.
const std::string k_projects = "home/me/.claude/projects/p/";

// The content is JSON rather than a string because a user line may hold plain text or an array of
// parts, such as a pasted image followed by text.
json user_line(json content, const std::string& at = "t") {
    return json{{"type", "user"}, {"timestamp", at}, {"message", {{"role", "user"}, {"content", std::move(content)}}}};
}
json assistant_line(const std::string& text) {
    return json{{"type", "assistant"},
                {"message", {{"model", "claude-z"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}};
}
// The tool call is the whole content of this line, so the history turns it into one message with
// the role "step" and no assistant text beside it.
json step_line() {
    return json{{"type", "assistant"},
                {"message",
                 {{"model", "claude-z"},
                  {"content", json::array({{{"type", "tool_use"}, {"name", "Read"}, {"input", {{"file_path", "/x/y.txt"}}}}})}}}};
}

// A picture's bytes: a PNG signature and some length, not a real image.
std::string picture_bytes(std::size_t size, char fill) {
    // The hex escape ends at the P, which is no hex digit, so the first byte is 0x89 and the
    // signature is eight bytes long. None of them is zero, so building the string from the literal
    // keeps them all.
    std::string bytes = "\x89PNG\r\n\x1a\n";
    // Resizing pads after the signature, but a size below eight would cut into it; the callers ask
    // for 300 bytes and for more than 3 MiB.
    bytes.resize(size, fill);
    return bytes;
}

class ClaudeChatRoutes : public ::testing::Test {
protected:
    // Members are built before this body runs, so the server already exists when its settings
    // change. Replacing the permissions with owner_all leaves mode 0700 on the runtime folder,
    // with nothing for group or others.
    ClaudeChatRoutes()
        : home(test::k_linux_home), runtime("XDG_RUNTIME_DIR", pasted_root.path().c_str()) {
        // The user's own runtime folder, where pasted pictures go.
        fs::permissions(pasted_root.path(), fs::perms::owner_all, fs::perm_options::replace);
        server.set_settings([&](Settings& s) { s.claude_reply_dir = attachments.path().string(); });
    }

    // The title leads to the index entry, and cliSessionId leads from there to the transcript of
    // the same name, so both files must carry the same id. The time decides between chats whose
    // titles match equally well.
    void chat(const std::string& title, const std::string& id, std::int64_t at, const std::vector<json>& lines) {
        home.write(k_sessions + id + ".json",
                   json{{"title", title}, {"cliSessionId", id}, {"lastActivityAt", at}}.dump());
        std::string text;
        // dump() without an indent stays on one line and escapes line breaks inside strings, so
        // each record takes exactly one line of the transcript.
        for (const auto& line : lines) text += line.dump() + "\n";
        home.write(k_projects + id + ".jsonl", text);
    }

    // The client encodes the parameters, so titles with spaces or dashes and names with slashes
    // reach the route whole. A result without a response is false, which is why the tests assert
    // it before reading the status.
    httplib::Result get(const std::string& path, const httplib::Params& params,
                        const std::string& code = test::k_chat_code) {
        return server.client->Get(path, params, {{"Authorization", "Bearer " + code}});
    }
    httplib::Result history(const httplib::Params& params) { return get("/v1/orvel/claude/history", params); }
    httplib::Result picture(const std::string& name, const std::string& chat_title) {
        return get("/v1/orvel/claude/picture", {{"name", name}, {"chat", chat_title}});
    }

    test::ClaudeHome home;
    // Members are initialised in the order they are declared, so this folder has to come before
    // the runtime variable that takes its path.
    test::TempDir pasted_root;
    test::ScopedEnv runtime;
    test::TempDir attachments;
    test::TempDir pictures;
    // Declared last, the server is destroyed first, while the folders and the environment variable
    // it was given still exist.
    test::ChatServer server;
};

TEST_F(ClaudeChatRoutes, HistoryByIdOrByTitle) {
    chat("Weekly plans", "s1", 5,
         {user_line("first"), step_line(), assistant_line("one"), user_line("second"), assistant_line("two")});
    // This title begins with the other chat's whole title and its time is newer, 9 against 5.
    // Choosing by time alone would therefore give the wrong chat for "Weekly plans".
    chat("Weekly plans — draft", "s2", 9, {user_line("draft only")});

    auto by_id = history({{"id", "s1"}});
    ASSERT_TRUE(by_id);
    ASSERT_EQ(by_id->status, 200) << by_id->body;
    json all = json::parse(by_id->body);
    // Two user lines, two assistant texts and the tool call make five messages, so steps are part
    // of the count unless they are turned off.
    EXPECT_EQ(all["total"], 5);
    EXPECT_EQ(all["model"], "claude-z");
    EXPECT_EQ(all["messages"][1]["role"], "step");

    struct Case {
        httplib::Params params;
        std::uint64_t total, from;
        std::string first_text;
    };
    // With "+3" the answer starts at index 3: first, the step, one, then "second". "  weekly PLANS
    // " equals the older title once trimmed and lower-cased, which ranks above the newer title
    // that merely begins with it. The "x" given as "after" there counts as 0.
    const Case cases[] = {
        {{{"id", "s1"}, {"steps", "0"}}, 4, 0, "first"},
        {{{"id", "s1"}, {"steps", "false"}}, 5, 0, "first"},  // only "0" leaves the steps out
        {{{"id", "s1"}, {"after", "+3"}}, 5, 3, "second"},
        {{{"id", "s1"}, {"title", "Weekly plans — draft"}}, 5, 0, "first"},  // the id alone counts
        {{{"title", "Weekly plans"}}, 5, 0, "first"},                          // the exact title beats a newer loose one
        {{{"title", "  weekly PLANS "}, {"after", "x"}}, 5, 0, "first"},
        {{{"title", "weekly   plans — DRAFT"}}, 1, 0, "draft only"},
        {{{"title", "weekly"}}, 1, 0, "draft only"},  // both match loosely: the newer
    };
    for (const auto& c : cases) {
        auto r = history(c.params);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        json page = json::parse(r->body);
        EXPECT_EQ(page["total"], c.total) << c.first_text;
        EXPECT_EQ(page["from"], c.from) << c.first_text;
        EXPECT_EQ(page["messages"][0]["text"], c.first_text);
    }
}

TEST_F(ClaudeChatRoutes, HistoryNotFoundTextsAndGuard) {
    chat("Weekly plans", "s1", 5, {user_line("first")});
    struct Case {
        httplib::Params params;
        std::string text;
    };
    // Joined to a project folder, "../p/s1" would arrive at the transcript written above, so its
    // 404 comes from the form of the id and not from an absent file. Ids and titles fail with
    // different texts, and a request with neither is answered as an empty title.
    const Case cases[] = {
        {{{"id", "nope"}}, "That chat isn't on this PC any more."},
        {{{"id", "../p/s1"}}, "That chat isn't on this PC any more."},
        {{{"id", "p:s1"}}, "That chat isn't on this PC any more."},
        {{{"title", "Holidays"}}, "Bad connection — couldn't read “Holidays” just now"},
        {{}, "Bad connection — couldn't read “” just now"},
    };
    for (const auto& c : cases) {
        auto r = history(c.params);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << c.text;
        EXPECT_EQ(test::error_message(r), c.text);
    }
    // A chat whose transcript is gone is not found by its title either.
    fs::remove(home.at(k_projects + "s1.jsonl"));
    // The index entry is still there and still matches the title. The failure comes from the
    // missing file, yet it reads the same as for an unknown title.
    auto gone = history({{"title", "Weekly plans"}});
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(test::error_message(gone), "Bad connection — couldn't read “Weekly plans” just now");

    // One set of parameters serves both routes. With a good code both requests would end in 404,
    // since the transcript is gone and no such photo was written, so the 401 shows that the code
    // is checked ahead of the lookup.
    for (const char* path : {"/v1/orvel/claude/history", "/v1/orvel/claude/picture"}) {
        auto refused = get(path, {{"id", "s1"}, {"name", "photo-1.jpg"}}, "WRONG");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401) << path;
        EXPECT_TRUE(test::error_message(refused).starts_with("Zerezi Rideri")) << test::error_message(refused);
    }
}

// Every picture the history answer names can be fetched with that name.
TEST_F(ClaudeChatRoutes, ServesEveryPictureTheHistoryNames) {
    // The size is 3,145,745 bytes, an odd number, so for any even piece size the last piece is a
    // short one.
    std::string shot = picture_bytes(3 * 1024 * 1024 + 17, 's');  // more than one piece
    fs::create_directories(pictures.path() / "shots");
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the history is asked for. A picture that isn't there at that time would not be named.
    std::ofstream(pictures.path() / "shots" / "shot.png", std::ios::binary) << shot;
    std::ofstream(pictures.path() / "real.webp", std::ios::binary) << "webp bytes";
    fs::create_symlink(pictures.path() / "real.webp", pictures.path() / "linked.webp");
    std::string pasted = picture_bytes(300, 'p');
    // The same JSON goes into the transcript and into pasted_picture_name() below, so the expected
    // name is worked out from exactly what the server reads.
    json pasted_part = {{"type", "image"},
                        {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", base64_encode(pasted)}}}};
    std::string shot_path = (pictures.path() / "shots" / "shot.png").string();
    std::string link_path = (pictures.path() / "linked.webp").string();
    // The three lines cover a path inside text, a pasted image with text beside it, and a path
    // that is a symbolic link. Each becomes one message, so message i belongs to expected picture
    // i.
    chat("Pictures", "s1", 5,
         {user_line("look at " + shot_path + " please"),
          user_line(json::array({pasted_part, {{"type", "text"}, {"text", "and this"}}})),
          user_line("and " + link_path)});
    chat("Other chat", "s2", 6, {user_line("nothing here")});

    auto r = history({{"title", "Pictures"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json messages = json::parse(r->body)["messages"];
    ASSERT_EQ(messages.size(), 3u);
    struct Expected {
        std::string name;
        std::string type;
        std::string bytes;
    };
    // A pasted picture has no path of its own, so its "inline/" name takes the place of one when
    // the public name is made. The link keeps a name made from its own path while the bytes come
    // from its target.
    const Expected expected[] = {
        {pc_picture_name(shot_path), "image/png", shot},
        {pc_picture_name(*pasted_picture_name(pasted_part)), "image/png", pasted},
        {pc_picture_name(link_path), "image/webp", "webp bytes"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(messages[i]["images"], json::array({expected[i].name})) << i;
        // The pasted picture is written out the first time and found the second.
        for (int round = 0; round < 2; ++round) {
            auto got = picture(expected[i].name, "Pictures");
            ASSERT_TRUE(got);
            ASSERT_EQ(got->status, 200) << expected[i].name << ": " << got->body.substr(0, 200);
            EXPECT_EQ(got->get_header_value("Content-Type"), expected[i].type);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary
            // data.
            EXPECT_TRUE(got->body == expected[i].bytes) << expected[i].name;
        }
    }
    // The file in the runtime folder is named by what follows the seven characters of "inline/".
    EXPECT_TRUE(fs::is_regular_file(pasted_root.path() / "orvel-pasted" /
                                    pasted_picture_name(pasted_part)->substr(std::string("inline/").size())));

    // The right name asked for in another chat, or in one that isn't there.
    auto elsewhere = picture(expected[0].name, "Other chat");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 404);
    EXPECT_EQ(test::error_message(elsewhere), "that picture isn't in this chat");
    // An unknown chat fails at the title lookup, before any picture name is compared, so the
    // answer carries the history error instead of the picture one.
    auto no_chat = picture(expected[0].name, "Holidays");
    ASSERT_TRUE(no_chat);
    EXPECT_EQ(no_chat->status, 404);
    EXPECT_EQ(test::error_message(no_chat), "Bad connection — couldn't read “Holidays” just now");
}

TEST_F(ClaudeChatRoutes, ServesOnlyRegularFiles) {
    fs::path fifo = pictures.path() / "pipe.png";
    // Nothing here ever opens the pipe for writing, so an ordinary blocking open for reading would
    // wait without end.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path gone = pictures.path() / "gone.png";
    std::ofstream(gone) << "soon gone";
    chat("Odd files", "s1", 5, {user_line("see " + fifo.string() + " and " + gone.string())});
    // The file goes before the first request, so the server never sees it, although the transcript
    // still mentions its path.
    fs::remove(gone);

    struct Case {
        std::string name;
        std::string text;
    };
    // The two cases stop at different stages: the pipe exists, so the chat names it and the file
    // check turns it down, while the removed file already fails at the chat's list of names.
    const Case cases[] = {
        {pc_picture_name(fifo.string()), "not a regular file"},
        {pc_picture_name(gone.string()), "that picture isn't in this chat"},  // not named when it's not there
    };
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto r = picture(c.name, "Odd files");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << c.name;
        EXPECT_EQ(test::error_message(r), c.text);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "a pipe must not hold the answer";
    }
}

TEST_F(ClaudeChatRoutes, PhonePhotosFromTheAttachmentsFolder) {
    // No chat is written in this test and the title sent is empty, so photo names are looked up
    // straight in the attachments folder.
    std::ofstream(attachments.path() / "photo-abc123.jpg", std::ios::binary) << "really a png";
    fs::create_directories(attachments.path() / "photo-folder.jpg");
    ASSERT_EQ(::mkfifo((attachments.path() / "photo-pipe.jpg").c_str(), 0600), 0);
    fs::create_symlink(attachments.path() / "photo-abc123.jpg", attachments.path() / "photo-link.jpg");

    for (const std::string name : {"photo-abc123.jpg", "photo-link.jpg"}) {
        auto r = picture(name, "");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << name;
        EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg") << "whatever the bytes are";
        EXPECT_EQ(r->body, "really a png");
    }
    // "photo-.jpg" has nothing between the dash and the extension but still counts as a photo
    // name: it gets the 404 of a missing file, not the 400 of a wrong shape. The folder and the
    // pipe exist and are answered as if they were missing.
    for (const std::string name : {"photo-gone.jpg", "photo-folder.jpg", "photo-pipe.jpg", "photo-.jpg"}) {
        auto r = picture(name, "");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << name;
        EXPECT_EQ(test::error_message(r), "That picture isn't on the PC any more.") << name;
    }
}

TEST_F(ClaudeChatRoutes, RefusesNamesOfTheWrongShape) {
    // The photo has to exist, so that refusing "../photo-1.jpg" or its full path can't be put down
    // to a missing file.
    std::ofstream(attachments.path() / "photo-1.jpg") << "photo";
    chat("Pictures", "s1", 5, {user_line("hello")});
    struct Case {
        std::string name;
        int status;
        std::string text;
    };
    // A name starting with "pc:" is compared with the names in the chat, so even one with dots and
    // slashes gets 404. The limit lies at 200 bytes: 3 + 196 = 199 is still looked up, 3 + 197 =
    // 200 is refused. For photos, 6 + 30 + 4 = 40 bytes is already too long.
    const Case cases[] = {
        {"pc:000000000000:shot.png", 404, "that picture isn't in this chat"},
        {"pc:../../etc/passwd", 404, "that picture isn't in this chat"},
        {"pc:" + std::string(196, 'a'), 404, "that picture isn't in this chat"},  // 199 bytes: still a PC name
        {"pc:" + std::string(197, 'a'), 400, "Not an Orvel picture."},
        {"pc", 400, "Not an Orvel picture."},
        {"", 400, "Not an Orvel picture."},
        {"../photo-1.jpg", 400, "Not an Orvel picture."},
        {"sub/photo-1.jpg", 400, "Not an Orvel picture."},
        {(attachments.path() / "photo-1.jpg").string(), 400, "Not an Orvel picture."},
        {"/etc/passwd", 400, "Not an Orvel picture."},
        {"photo-a_b.jpg", 400, "Not an Orvel picture."},
        {"photo-a.b.jpg", 400, "Not an Orvel picture."},
        {"photo-1.JPG", 400, "Not an Orvel picture."},
        {"photo-" + std::string(30, 'a') + ".jpg", 400, "Not an Orvel picture."},  // 40 bytes
    };
    for (const auto& c : cases) {
        auto r = picture(c.name, "Pictures");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(test::error_message(r), c.text) << c.name;
    }
    // Percent-encoded as it arrives: decoded, it is still no photo name.
    auto encoded = server.client->Get("/v1/orvel/claude/picture?name=%2e%2e%2fphoto-1.jpg",
                                      {{"Authorization", std::string("Bearer ") + test::k_chat_code}});
    // This request names no chat at all, and the 400 shows that the shape of the name is judged
    // before a chat is looked for.
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->status, 400);
    EXPECT_EQ(test::error_message(encoded), "Not an Orvel picture.");
    auto plain = picture("photo-1.jpg", "");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200) << "the same photo by its own name";
}

}  // namespace
}  // namespace orvel
