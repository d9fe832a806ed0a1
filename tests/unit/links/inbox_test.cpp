// The Inbox: received names, places that never replace a file, leftovers of
// earlier runs, and both receiving routes served on loopback.

#include <fstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/server.hpp"
#include "app/link_codes.hpp"
#include "links/inbox.hpp"
#include "platform/file_access.hpp"
#include "support/route_access.hpp"
#include "support/serving.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(InboxNames, AReceivedNameBecomesAPlainFileName) {
    struct Case {
        std::string given, kept;
    };
    const std::vector<Case> cases{
        {"report.pdf", "report.pdf"},
        {"..\\..\\evil.txt", "evil.txt"},
        {"../../etc/passwd", "passwd"},
        {"C:notes.txt", "notes.txt"},
        {"file.txt:stream", "stream"},
        {".profile", "profile"},
        {"...", ""},
        {"  spaced name.txt \t", "spaced name.txt"},
        {"bell\a\x7f" "name\xc2\x85.txt", "bellname.txt"},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_file_name(c.given), c.kept) << c.given;
}

TEST(InboxNames, NoPlaceIsTakenTwiceEvenInOneMillisecond) {
    test::TempDir dir;
    std::vector<fs::path> saved;
    for (const char* bytes : {"one", "two", "three"}) {
        InboxSave out = save_new_in_inbox(dir.path(), "report.pdf", bytes, 1234);
        ASSERT_TRUE(out.done) << out.done.error();
        saved.push_back(out.path);
    }
    EXPECT_EQ(saved[0], dir.path() / "report.pdf");
    EXPECT_EQ(saved[1], dir.path() / "1234-report.pdf");
    EXPECT_EQ(saved[2], dir.path() / "1234-2-report.pdf");
    EXPECT_EQ(contents(saved[0]), "one");
    EXPECT_EQ(contents(saved[1]), "two");
    EXPECT_EQ(contents(saved[2]), "three");

    // A move takes the next free place the same way and replaces nothing.
    fs::path arriving = dir.path() / "arriving";
    std::ofstream(arriving) << "four";
    InboxSave moved = move_into_inbox(arriving, dir.path(), "report.pdf", 1234);
    ASSERT_TRUE(moved.done) << moved.done.error();
    EXPECT_EQ(moved.path, dir.path() / "1234-3-report.pdf");
    EXPECT_EQ(contents(moved.path), "four");
    EXPECT_FALSE(fs::exists(arriving));
    EXPECT_EQ(contents(saved[0]), "one");
}

TEST(InboxNames, OnlyLeftoversOlderThanADayAreCleared) {
    test::TempDir dir;
    fs::create_directories(arriving_dir(dir.path()));
    auto now = std::chrono::system_clock::now();
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    for (auto [name, age] : {std::pair{"old", std::chrono::hours(25)}, std::pair{"fresh", std::chrono::hours(23)}}) {
        fs::path path = arriving_dir(dir.path()) / name;
        std::ofstream(path) << name;
        fs::last_write_time(path, std::chrono::file_clock::from_sys(now - age));
    }
    std::ofstream(dir.path() / "kept.txt") << "a received file";
    clear_stale_arrivals(dir.path(), now_ms);
    EXPECT_EQ(names_in(arriving_dir(dir.path())), std::vector<std::string>{"fresh"});
    EXPECT_TRUE(fs::exists(dir.path() / "kept.txt"));
}

TEST(InboxNames, OnlyKindsAPrinterTakesArePrinted) {
    for (const char* name : {"a.pdf", "B.PDF", "c.txt", "d.jpg", "e.png", "f.docx", "g.xlsx", "h.odt"})
        EXPECT_TRUE(printable_file(name)) << name;
    for (const char* name : {"a.exe", "b.sh", "c", "d.zip", "e.pdf.lnk"}) EXPECT_FALSE(printable_file(name)) << name;
    auto refused = print_here("setup.exe");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Only PDFs, text, pictures and office documents can be printed from here.");
}

// Both routes on loopback, with HOME in a temporary folder so the Inbox is there.
class InboxRoutesTest : public ::testing::Test {
protected:
    InboxRoutesTest() : home_env("HOME", home.path().c_str()), profile_env("USERPROFILE", nullptr) {
        t.state->settings().change([](Settings& s) { s.access_code = "orvel-abcd-efgh-jkmn"; });
        std::vector<http::Route> routes{
            {"POST", "/v1/orvel/inbox", [s = t.state](http::Request r) { return post_inbox(s, std::move(r)); },
             http::k_json_body},
            {"POST", "/v1/orvel/inbox/stream",
             [s = t.state](http::Request r) { return post_inbox_stream(s, std::move(r)); },
             {http::BodyUse::stream, true}},
        };
        served = std::make_unique<testing::ServedRouter>(make_server_router(t.state, testing::with_program_access(t.state, std::move(routes))));
        code = *make_link_code(*t.state, "pcsender", "Sender");
    }

    fs::path inbox() { return home.path() / "Documents" / "Orvel" / "Inbox"; }

    // One raw request; the whole answer as the connection closes.
    std::string raw(const std::string& request) {
        testing::RawClient client(served->port());
        client.send(request);
        client.read_to_close(std::chrono::seconds(10));
        return client.received();
    }

    std::string stream_request(const std::string& query, const std::string& body, std::size_t announced = 0) {
        return "POST /v1/orvel/inbox/stream?" + query +
               " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " + code + "\r\n"
               "Content-Length: " +
               std::to_string(announced ? announced : body.size()) + "\r\n\r\n" + body;
    }

    std::string json_request(const std::string& body) {
        return "POST /v1/orvel/inbox HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " + code +
               "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    static std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

    test::TempDir home;
    test::ScopedEnv home_env;
    test::ScopedEnv profile_env;
    test::TestState t;
    std::unique_ptr<testing::ServedRouter> served;
    std::string code;  // the link code this PC gave the sending PC
};

TEST_F(InboxRoutesTest, AStreamedFileIsSavedAndASecondOfTheSameNameKeptBeside) {
    std::string first = raw(stream_request("name=my%20report.pdf", "first bytes"));
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
    fs::path saved = inbox() / "my report.pdf";
    EXPECT_EQ(body_of(first), R"({"ok":true,"saved":")" + saved.string() + R"("})");
    EXPECT_EQ(contents(saved), "first bytes");

    std::string second = raw(stream_request("name=my%20report.pdf&print=TRUE", "second"));
    EXPECT_TRUE(second.starts_with("HTTP/1.1 200")) << second;
    auto names = names_in(inbox());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].ends_with("-my report.pdf")) << names[0];
    EXPECT_EQ(contents(inbox() / names[0]), "second");
    EXPECT_TRUE(names_in(arriving_dir(inbox())).empty());
    EXPECT_EQ(t.lines("in").size(), 2u);
    EXPECT_EQ(t.lines("in")[0], "Received " + saved.string() + " from another PC");
}

TEST_F(InboxRoutesTest, RefusalsLeaveNothingBehind) {
    struct Case {
        std::string request;
        std::string status;
        std::string message;
    };
    const std::vector<Case> cases{
        // Refused before the body is read: it is announced but never sent.
        {stream_request("name=...", "", 5000), "400", "The file has no name."},
        {stream_request("print=true", "", 5000), "400", "The file has no name."},
        {stream_request("name=big.iso", "", (std::size_t{64} << 30) + 1), "413",
         "That file is too big to receive: 64 GB at most."},
        // The sender stops after 3 of the 10 announced bytes.
        {stream_request("name=cut.bin", "abc", 10), "", ""},
        {json_request(R"({"name":"x.txt","data":"aGVs\nbG8="})"), "400", "The file came through damaged."},
        {json_request(R"({"name":"../..","data":"aGVsbG8="})"), "400", "The file has no name."},
    };
    for (const auto& c : cases) {
        std::string answer;
        if (c.status.empty()) {
            std::size_t errors = t.lines("err").size();
            testing::RawClient client(served->port());
            client.send(c.request);
            client.close();
            // The handler runs on: wait (bounded) until it has answered and dropped its file.
            // It answers (and logs) first; the file goes when its coroutine ends, just after.
            auto handler_done = [&] {
                return t.lines("err").size() > errors && names_in(arriving_dir(inbox())).empty();
            };
            for (int i = 0; i < 250 && !handler_done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_GT(t.lines("err").size(), errors);
            EXPECT_TRUE(t.lines("err").back().starts_with("The file stopped arriving: ")) << t.lines("err").back();
        } else {
            answer = raw(c.request);
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer;
            EXPECT_EQ(body_of(answer), R"({"error":{"message":")" + c.message + R"(","type":"orvel_desktop"}})");
        }
        EXPECT_TRUE(names_in(inbox()).empty()) << c.request;
        EXPECT_TRUE(names_in(arriving_dir(inbox())).empty()) << c.request;
    }
}

TEST_F(InboxRoutesTest, TheJsonRouteSavesDecodedBytesAndPrintsOnlyForTrue) {
    std::string answer = raw(json_request(R"({"name":" notes.txt ","data":"  aGVsbG8=\n","print":"true"})"));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_EQ(contents(inbox() / "notes.txt"), "hello");
    EXPECT_TRUE(t.lines("info").empty());

    std::string empty = raw(json_request(R"({"name":"empty.txt"})"));
    EXPECT_TRUE(empty.starts_with("HTTP/1.1 200")) << empty;
    EXPECT_EQ(contents(inbox() / "empty.txt"), "");
}

TEST_F(InboxRoutesTest, AFailedPrintSaysTheFileWasSaved) {
    std::string answer = raw(stream_request("name=tool.exe&print=true", "MZ"));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    fs::path saved = inbox() / "tool.exe";
    EXPECT_EQ(body_of(answer), R"({"error":{"message":"Saved )" + saved.string() +
                                   R"( in the inbox, but it wasn't printed: Only PDFs, text, pictures and office documents can be printed from here.","type":"orvel_desktop"}})");
    EXPECT_EQ(contents(saved), "MZ");
}

TEST_F(InboxRoutesTest, OnlyALinkedPcsCodeIsTakenAndNothingElseIsRead) {
    const std::string asked = *make_asked_link_code(*t.state, "pcasked");
    const std::string wrong_code = "Inbox: wrong access code. Copy it from Orvel Desktop into the phone's Orvel Desktop "
                                   "settings.";
    const std::string unfinished = "Inbox: that PC hasn't finished linking with this one.";
    struct Case {
        std::string presented;
        std::string message;
    };
    const std::vector<Case> cases{
        {"wrong-code-here-xxx", wrong_code},
        // This PC's own access code is the phone's: it opens nothing here.
        {"orvel-abcd-efgh-jkmn", wrong_code},
        // A PC this PC asked, before its welcome has come.
        {asked, unfinished},
    };
    for (const auto& c : cases) {
        for (std::string request : {stream_request("name=a.txt", "", 5000), json_request(R"({"name":"a.txt"})")}) {
            request.replace(request.find(code), code.size(), c.presented);
            std::string answer = raw(request);
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
            EXPECT_EQ(body_of(answer), R"({"error":{"message":")" + c.message + R"(","type":"orvel_desktop"}})");
        }
    }
    EXPECT_FALSE(fs::exists(inbox()));

    // Forgetting the sending PC takes its code back.
    EXPECT_TRUE(raw(json_request(R"({"name":"a.txt"})")).starts_with("HTTP/1.1 200"));
    ASSERT_TRUE(revoke_link_codes(*t.state, "sender"));
    EXPECT_TRUE(raw(json_request(R"({"name":"b.txt"})")).starts_with("HTTP/1.1 401"));
    EXPECT_FALSE(fs::exists(inbox() / "b.txt"));
}

}  // namespace
}  // namespace orvel
