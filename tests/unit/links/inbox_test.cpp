// The Inbox: received names, places that never replace a file, leftovers of
// earlier runs, and both receiving routes served on loopback.

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "api/guard.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "app/link_codes.hpp"
#include "links/inbox.hpp"
#include "platform/file_access.hpp"
#include "support/file_size_limit.hpp"
#include "support/route_access.hpp"
#include "support/server_router.hpp"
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
        // Bidirectional controls go too: "photo\u202Egpj.exe" would show as "photoexe.jpg".
        {"photo\u202Egpj.exe", "photogpj.exe"},
        {"\u2066\u200Eleft\u200F\u061C\u2069.txt", "left.txt"},
        {"\u202A\u202B\u202C\u202D\u2067\u2068x", "x"},
        {"\u202E.profile", "profile"},
        // Bytes that are no UTF-8 stay as the sender had them.
        {"a\xff\u202E.txt", "a\xff.txt"},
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
    auto temporary = platform::create_temporary_file(dir.path());
    ASSERT_TRUE(temporary) << temporary.error();
    ASSERT_TRUE((*temporary)->write("four"));
    fs::path arriving = (*temporary)->path();
    InboxSave moved = move_into_inbox(**temporary, dir.path(), "report.pdf", 1234);
    ASSERT_TRUE(moved.done) << moved.done.error();
    EXPECT_EQ(moved.path, dir.path() / "1234-3-report.pdf");
    EXPECT_EQ(contents(moved.path), "four");
    EXPECT_FALSE(fs::exists(arriving));
    EXPECT_EQ(contents(saved[0]), "one");
}

// A received name of 255 bytes is a whole folder entry: the copies' prefixes
// cost its stem, never the extension, so the second copy is saved too.
TEST(InboxNames, APrefixedNameStillFitsAFolderEntry) {
    const fs::path folder = "/inbox";
    const std::string longest = std::string(251, 'r') + ".pdf";
    EXPECT_EQ(inbox_candidate(folder, longest, 1234, 0), folder / longest);
    EXPECT_EQ(inbox_candidate(folder, longest, 1234, 1), folder / ("1234-" + std::string(246, 'r') + ".pdf"));
    EXPECT_EQ(inbox_candidate(folder, longest, 1234, 12), folder / ("1234-12-" + std::string(243, 'r') + ".pdf"));
    // Longer than an entry holds at all (a Windows name of 255 wide
    // characters is up to 765 bytes here), and cut between characters only.
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "\u6587";
    fs::path cut = inbox_candidate(folder, wide + ".txt", 1234, 0);
    EXPECT_EQ(cut.filename().string(), wide.substr(0, 249) + ".txt");

    test::TempDir dir;
    for (const char* bytes : {"one", "two", "three"}) {
        InboxSave out = save_new_in_inbox(dir.path(), longest, bytes, 1234);
        ASSERT_TRUE(out.done) << out.done.error();
        EXPECT_LE(out.path.filename().string().size(), 255u);
    }
    EXPECT_EQ(names_in(dir.path()).size(), 3u);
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

TEST(InboxNames, TheReserveGrowsWithTheFileUpTo64MiB) {
    constexpr std::uint64_t mib = 1'048'576;
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases{
        {0, mib},
        {3, mib + 3},
        {mib, 2 * mib},
        {20 * mib, 40 * mib},
        {64 * mib, 128 * mib},
        {1024 * mib, 1088 * mib},
    };
    for (const auto& [size, needed] : cases) EXPECT_EQ(inbox_room_needed(size), needed) << size;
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
        EXPECT_TRUE(t.state->settings().change([](Settings& s) { s.access_code = "orvel-abcd-efgh-jkmn"; }));
        std::vector<http::Route> routes{
            {"POST", "/v1/orvel/inbox", [d = links_deps(t.state)](http::Request r) { return post_inbox(d, std::move(r)); },
             http::k_json_body},
            {"POST", "/v1/orvel/inbox/stream",
             [this, d = links_deps(t.state)](http::Request r) {
                 FreeSpace room = [this](const fs::path& folder) { return free_space(folder); };
                 return receive_inbox_stream(d, std::move(r), std::move(room));
             },
             {http::BodyUse::stream, true}},
        };
        served = std::make_unique<testing::ServedRouter>(testing::make_server_router(t.state, testing::with_program_access(t.state, std::move(routes))));
        code = *t.state->link_codes().make("pcsender", "Sender");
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

    // A chunked body, in pieces of `piece` bytes.
    std::string chunked_request(const std::string& query, const std::string& body, std::size_t piece = 65536) {
        std::string request = "POST /v1/orvel/inbox/stream?" + query +
                              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " + code +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += piece) {
            std::string part = body.substr(at, piece);
            request += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
        }
        return request + "0\r\n\r\n";
    }

    // A disk of `capacity` bytes that holds only the Inbox.
    void disk_of(std::uint64_t capacity) {
        free_space = [this, capacity](const fs::path&) -> std::optional<std::uint64_t> {
            std::uint64_t used = 0;
            std::error_code ec;
            for (const auto& entry : fs::recursive_directory_iterator(inbox(), ec))
                if (entry.is_regular_file()) used += entry.file_size();
            return capacity - std::min(capacity, used);
        };
    }

    static std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }
    static std::string message_of(const std::string& answer) {
        return nlohmann::json::parse(body_of(answer))["error"]["message"];
    }

    test::TempDir home;
    test::ScopedEnv home_env;
    test::ScopedEnv profile_env;
    test::TestState t;
    std::unique_ptr<testing::ServedRouter> served;
    std::string code;  // the link code this PC gave the sending PC
    FreeSpace free_space = disk_free_space;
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
    // Older senders show the message; newer ones read where it was saved and why it wasn't printed.
    const std::string why = "Only PDFs, text, pictures and office documents can be printed from here.";
    std::string answer = raw(stream_request("name=tool.exe&print=true", "MZ"));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    fs::path saved = inbox() / "tool.exe";
    EXPECT_EQ(body_of(answer), R"({"error":{"message":"Saved )" + saved.string() +
                                   R"( in the inbox, but it wasn't printed: )" + why +
                                   R"(","type":"orvel_desktop"},"print_error":")" + why + R"(","saved":")" +
                                   saved.string() + R"("})");
    EXPECT_EQ(contents(saved), "MZ");

    std::string one_shot = raw(json_request(R"({"name":"tool.exe","data":"TVo=","print":true})"));
    EXPECT_TRUE(one_shot.starts_with("HTTP/1.1 400")) << one_shot;
    auto body = nlohmann::json::parse(body_of(one_shot));
    EXPECT_EQ(body["print_error"], why);
    EXPECT_TRUE(body["saved"].get<std::string>().ends_with("-tool.exe")) << body;
}

// A full disk mid-file: nothing under the file's name, nothing left in
// ".arriving", whichever route the file came by; and the name is free for
// the next try.
TEST_F(InboxRoutesTest, AFileTheDiskCantHoldLeavesNothingBehind) {
    const std::string bytes(2 * 1'048'576, 'b');
    struct Case {
        std::string request;
        std::string message;
    };
    const std::vector<Case> cases{
        {json_request(R"({"name":"oneshot.pdf","data":")" + base64_encode(bytes) + R"("})"),
         "Couldn't save " + (inbox() / "oneshot.pdf").string() + ": File too large"},
        {stream_request("name=streamed.pdf", bytes), "Couldn't save: File too large"},
        {chunked_request("name=chunked.pdf", bytes), "Couldn't save: File too large"},
    };
    for (const auto& c : cases) {
        std::string answer;
        {
            test::FileSizeLimit full(1'048'576);
            answer = raw(c.request);
        }
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer.substr(0, 300);
        EXPECT_EQ(message_of(answer), c.message);
        EXPECT_TRUE(names_in(inbox()).empty()) << c.message;
        EXPECT_TRUE(names_in(arriving_dir(inbox())).empty()) << c.message;
    }
    std::string again = raw(json_request(R"({"name":"oneshot.pdf","data":"aGVsbG8="})"));
    EXPECT_TRUE(again.starts_with("HTTP/1.1 200")) << again;
    EXPECT_EQ(contents(inbox() / "oneshot.pdf"), "hello");
}

// The disk keeps a reserve that grows with the file: a small file needs
// little room, and a body without a length is held to it as it arrives.
TEST_F(InboxRoutesTest, TheDisksReserveIsKeptWhetherTheLengthIsAnnouncedOrNot) {
    disk_of(3 * 1'048'576 / 2);
    const std::string small = "abc";
    for (const std::string& request : {stream_request("name=small.txt", small), chunked_request("name=chunk.txt", small)}) {
        std::string answer = raw(request);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    }
    EXPECT_EQ(contents(inbox() / "small.txt"), "abc");
    EXPECT_EQ(contents(inbox() / "chunk.txt"), "abc");

    std::string announced = raw(stream_request("name=big.bin", "", 1'048'576));
    EXPECT_TRUE(announced.starts_with("HTTP/1.1 507")) << announced;
    EXPECT_EQ(message_of(announced), "There isn't room for that file on this PC: it needs 2 MB, 1 MB are free.");

    std::string chunked = raw(chunked_request("name=big.bin", std::string(1'200'000, 'c')));
    EXPECT_TRUE(chunked.starts_with("HTTP/1.1 507")) << chunked.substr(0, 300);
    std::string message = message_of(chunked);
    EXPECT_TRUE(message.starts_with("There isn't room for that file on this PC: it needs ")) << message;
    EXPECT_TRUE(message.ends_with(" MB, 1 MB are free.")) << message;
    EXPECT_FALSE(fs::exists(inbox() / "big.bin"));
    EXPECT_TRUE(names_in(arriving_dir(inbox())).empty());
}

TEST_F(InboxRoutesTest, ASecondCopyOfTheLongestNameIsSavedToo) {
    const std::string longest = std::string(251, 'r') + ".pdf";
    for (int copy = 0; copy < 2; ++copy) {
        std::string answer = raw(stream_request("name=" + longest, "copy"));
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    }
    auto names = names_in(inbox());
    ASSERT_EQ(names.size(), 2u);
    for (const auto& name : names) {
        EXPECT_LE(name.size(), 255u);
        EXPECT_TRUE(name.ends_with("rr.pdf")) << name;
    }
}

// The Inbox takes a linked PC's link code, or the phone's credential (a PC
// the phone added holds this PC's access code); any other code is refused
// before a byte of the file is read.
TEST_F(InboxRoutesTest, ALinkedPcsCodeOrThePhonesCredentialIsTakenAndNothingElseIsRead) {
    const std::string asked = *t.state->link_codes().make_asked("pcasked");
    const std::string wrong_code = "Inbox: wrong access code. Copy it from Orvel Desktop into the phone's Orvel Desktop "
                                   "settings.";
    const std::string unfinished = "Inbox: that PC hasn't finished linking with this one.";
    struct Case {
        std::string presented;
        std::string message;
    };
    const std::vector<Case> cases{
        {"wrong-code-here-xxx", wrong_code},
        // The phone's code of another PC.
        {"orvel-zzzz-zzzz-zzzz", wrong_code},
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

    // This PC's own access code, as a PC the phone added presents it.
    std::string by_phone = stream_request("name=p.txt", "phone");
    by_phone.replace(by_phone.find(code), code.size(), "orvel-abcd-efgh-jkmn");
    EXPECT_TRUE(raw(by_phone).starts_with("HTTP/1.1 200"));
    EXPECT_EQ(names_in(inbox()), std::vector<std::string>{"p.txt"});

    // Forgetting the sending PC takes its code back.
    EXPECT_TRUE(raw(json_request(R"({"name":"a.txt"})")).starts_with("HTTP/1.1 200"));
    ASSERT_TRUE(t.state->link_codes().revoke("sender"));
    EXPECT_TRUE(raw(json_request(R"({"name":"b.txt"})")).starts_with("HTTP/1.1 401"));
    EXPECT_FALSE(fs::exists(inbox() / "b.txt"));
}

// Under two-step verification the phone's credential is the access code and
// a verified phone's token; a linked PC is no phone and needs none.
TEST_F(InboxRoutesTest, UnderTwoStepVerificationThePhonesCredentialNeedsItsToken) {
    EXPECT_TRUE(t.state->settings().change([](Settings& s) {
        s.require_2fa = true;
        s.totp_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
        s.devices.push_back(Device{"ph1", "Phone", sha256_hex("verified-phone-token"), 1, 1, "phone-1"});
    }));
    struct Case {
        std::string presented;
        std::string file;
        std::string status;
    };
    const std::vector<Case> cases{
        {"orvel-abcd-efgh-jkmn", "bare.txt", "HTTP/1.1 401"},
        {"orvel-abcd-efgh-jkmn.some-other-token", "other.txt", "HTTP/1.1 401"},
        {"orvel-abcd-efgh-jkmn.verified-phone-token", "verified.txt", "HTTP/1.1 200"},
        {code, "linked.txt", "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        std::string request = stream_request("name=" + c.file, "x");
        request.replace(request.find(code), code.size(), c.presented);
        // A token opens the door only with the id of the device it belongs to.
        request.replace(request.find("\r\n\r\n"), 0, "\r\nX-Orvel-Device: phone-1");
        std::string answer = raw(request);
        EXPECT_TRUE(answer.starts_with(c.status)) << c.presented << ": " << answer;
        if (c.status.ends_with("401"))
            EXPECT_EQ(message_of(answer), k_unverified_phone_text) << c.presented;
    }
    EXPECT_EQ(names_in(inbox()), (std::vector<std::string>{"linked.txt", "verified.txt"}));
}

}  // namespace
}  // namespace orvel
