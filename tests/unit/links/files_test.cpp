#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/program_routes.hpp"
#include "links/files.hpp"
#include "support/file_size_limit.hpp"
#include "support/run_task.hpp"
#include "support/server_router.hpp"
#include "support/serving.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// The fixture stores this code in the settings and the requests carry it, so both sides must use
// the one constant.
const std::string k_code = "orvel-abcd-efgh-jkmn";

// What the phone is told of a place it sees and may not write to.
constexpr std::string_view k_folder_not_shared =
    "That folder isn't shared with the phone: what is in it can run on this PC by itself, so nothing is saved there "
    "from the phone. Save the file in another folder.";
// The answer where the folder takes other files and just this name is refused. expect_error
// compares the whole message, so a change of wording in the program has to be made here too.
constexpr std::string_view k_name_not_shared =
    "A file of that name isn't shared with the phone there: it can run on this PC by itself. Save it under another "
    "name or in another folder.";

// Replaces what the file held. The stream closes on return, so a request made next sees the full
// size.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A file that can't be opened reads as an empty string.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The route table served on 127.0.0.1 over a state whose data folder is
// `t.dir`, and a tree of files to browse in `tree` apart from it.
class FilesTest : public ::testing::Test {
protected:
    // The order counts: the client needs the port, which exists once the server does, and the
    // access code is in the settings before the first request comes.
    FilesTest() {
        EXPECT_TRUE(t.state->settings().change([&](Settings& s) { s.access_code = k_code; }));
        served = std::make_unique<testing::ServedRouter>(testing::make_server_router(t.state, testing::program_routes(t.state)));
        client = std::make_unique<httplib::Client>("127.0.0.1", served->port());
        client->set_read_timeout(20, 0);
    }

    // Built anew for each call, so a request can't inherit headers from the one before.
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + k_code}}; }

    // The path travels as a query value and is encoded on the way. Being a std::string, it keeps a
    // NUL inside it, which some tests rely on.
    httplib::Result list(const std::string& path) {
        return client->Get("/v1/orvel/files/list", httplib::Params{{"path", path}}, auth());
    }
    httplib::Result get(const std::string& path) {
        return client->Get("/v1/orvel/files/get", httplib::Params{{"path", path}}, auth());
    }
    // The head of the file route's answer as it went over the wire: the
    // client library decodes percent-encoded header values.
    std::string raw_head(const std::string& path) {
        // Written by hand because the request goes over a bare socket. "Connection: close" makes
        // the server end the connection, which is what read_to_close waits for. The file is
        // fetched in full, so each call counts as one more download in the log.
        testing::RawClient raw(served->port());
        std::string query = httplib::detail::params_to_query_str({{"path", path}});
        raw.send("GET /v1/orvel/files/get?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                 k_code + "\r\nConnection: close\r\n\r\n");
        raw.read_to_close();
        // Cuts before the blank line, which leaves the last header without its line end.
        return raw.received().substr(0, raw.received().find("\r\n\r\n"));
    }
    // Takes the client as an argument so that parallel uploads can each bring their own. Folder
    // and name go in the query and the file's bytes are the whole body, with no multipart
    // wrapping.
    httplib::Result put(httplib::Client& c, const std::string& folder, const std::string& name,
                        const std::string& body) {
        std::string query = httplib::detail::params_to_query_str({{"folder", folder}, {"name", name}});
        return c.Post("/v1/orvel/files/put?" + query, auth(), body, "application/octet-stream");
    }
    httplib::Result put(const std::string& folder, const std::string& name, const std::string& body) {
        return put(*client, folder, name, body);
    }

    // An error answer's status and message.
    static void expect_error(const httplib::Result& r, int status, const std::string& message) {
        // A failed ASSERT leaves this helper and not the test that called it; it is here so that
        // `r` isn't dereferenced when no answer came.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, status) << r->body;
        // Compares the whole object, so an extra key in an error answer fails as well.
        EXPECT_EQ(json::parse(r->body), (json{{"error", {{"message", message}, {"type", "orvel_desktop"}}}}));
    }

    // Keeps the order of the answer, which lets a test check sorting and content in one
    // comparison.
    static std::vector<std::string> names(const json& listing) {
        std::vector<std::string> out;
        for (const auto& item : listing["items"]) out.push_back(item["name"]);
        return out;
    }

    // Members are destroyed in reverse order: the client and the server go first, then the folders
    // and the state that the server works on. Keep `t` and `tree` above `served`.
    test::TestState t;
    test::TempDir tree;
    std::unique_ptr<testing::ServedRouter> served;
    std::unique_ptr<httplib::Client> client;
};

// Files are made out of order, so the expected order can't come from the order of creation.
TEST_F(FilesTest, ListsAFolderInOrderWithoutHiddenEntriesOrFollowedLinks) {
    const fs::path dir = tree.path() / "docs";
    fs::create_directories(dir / "Zeta");
    fs::create_directories(dir / ".cache");
    write_bytes(dir / "b.txt", "bbb");
    write_bytes(dir / "A.txt", "");
    write_bytes(dir / "a.txt", "a");
    write_bytes(dir / ".secret", "x");
    fs::create_directory_symlink(dir / "Zeta", dir / "link");
    // 1'735'689'600 seconds plus 1234 ms gives 1'735'689'601'234, the value expected below: times
    // are sent in milliseconds since 1970 and the part below a second is kept.
    auto known = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1'735'689'600)));
    fs::last_write_time(dir / "b.txt", known + std::chrono::milliseconds(1234));
    // Before 1970: shown as 0.
    fs::last_write_time(dir / "a.txt", std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(-5))));

    auto r = list(dir.string());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json listing = json::parse(r->body);
    // Folders come first, then the rest by name without regard to case: "b.txt" follows "a.txt"
    // and "link" sorts among the files. "A.txt" and "a.txt" differ in case alone, and the capital
    // goes first. ".cache" and ".secret" are left out.
    EXPECT_EQ(names(listing), (std::vector<std::string>{"Zeta", "A.txt", "a.txt", "b.txt", "link"}));
    EXPECT_EQ(listing["parent"], tree.path().string());
    EXPECT_EQ(listing["path"], dir.string());
    // The folder's time is set by the system during the test, so it is copied from the answer; the
    // comparison still proves that the key is there and that no other key is.
    EXPECT_EQ(listing["items"][0], (json{{"dir", true},
                                         {"modified", listing["items"][0]["modified"]},
                                         {"name", "Zeta"},
                                         {"path", (dir / "Zeta").string()},
                                         {"size", 0}}));
    EXPECT_EQ(listing["items"][2]["modified"], 0);
    EXPECT_EQ(listing["items"][3]["modified"], 1'735'689'601'234);
    EXPECT_EQ(listing["items"][3]["size"], 3);
    // A link to a folder is no folder; its size is the link's own.
    EXPECT_EQ(listing["items"][4]["dir"], false);
    // The size of a symbolic link is the length of the target path it stores.
    EXPECT_EQ(listing["items"][4]["size"], (dir / "Zeta").string().size());
    // The keys come in byte order, as the phone has always read them.
    EXPECT_EQ(r->body.substr(0, 10), "{\"items\":[");

    // A path sent with a trailing separator comes back as sent, and joins without doubling it.
    auto trailing = list(dir.string() + "/");
    ASSERT_TRUE(trailing);
    json again = json::parse(trailing->body);
    EXPECT_EQ(again["path"], dir.string() + "/");
    EXPECT_EQ(again["parent"], tree.path().string());
    EXPECT_EQ(again["items"][1]["path"], (dir / "A.txt").string());

    // The root's parent is the empty path, and asking for the empty path gives the starting list,
    // so going up from "/" leads back there.
    auto root = list("/");
    ASSERT_TRUE(root);
    ASSERT_EQ(root->status, 200);
    EXPECT_EQ(json::parse(root->body)["parent"], "");
    EXPECT_EQ(json::parse(list("/tmp")->body)["parent"], "/");
}

// A folder of more entries than a listing holds: the answer says it is cut,
// and the log says so too; a folder of exactly that many is whole.
TEST_F(FilesTest, AListingCutAtItsLimitSaysSo) {
    // Starts with exactly as many entries as a listing holds; the second case adds one to the same
    // folder.
    const fs::path dir = tree.path() / "many";
    fs::create_directories(dir);
    for (std::size_t i = 0; i < k_listed_entries; ++i) std::ofstream(dir / std::to_string(i)).close();
    // Listing 50,000 entries under the sanitizers on a busy machine takes a while.
    client->set_read_timeout(120, 0);
    struct Case {
        bool one_more;
        // Empty means that the key is absent from the answer, which is not the same as a key that
        // says false.
        std::optional<bool> truncated;
        std::size_t info_lines;
    };
    // The cases build on each other and their order matters: the whole listing logs nothing, then
    // the cut one adds the single info line.
    for (const Case& c : {Case{false, std::nullopt, 0}, Case{true, true, 1}}) {
        if (c.one_more) std::ofstream(dir / "one-more").close();
        auto r = list(dir.string());
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body.substr(0, 300);
        json listing = json::parse(r->body);
        EXPECT_EQ(listing["items"].size(), k_listed_entries);
        EXPECT_EQ(listing.contains("truncated") ? std::optional<bool>(listing["truncated"].get<bool>()) : std::nullopt,
                  c.truncated);
        EXPECT_EQ(t.lines("info").size(), c.info_lines);
    }
    // The number is written out in the text, so a change of k_listed_entries needs a change here.
    EXPECT_EQ(t.lines("info").back(), "The phone was shown the first 50000 entries of a folder that holds more");
}

// The program's own folders get the same answer as a folder that doesn't exist, so the phone can't
// tell the two apart. A plain file is told as "Not a directory".
TEST_F(FilesTest, ListingRefusesFilesMissingFoldersRelativePathsAndTheProgramsOwnFolders) {
    write_bytes(tree.path() / "plain.txt", "x");
    fs::create_directories(t.dir.path() / "key");
    // Links from the shared tree into the data folder: a check of the path's text alone would let
    // them through, so these cases need the resolved place to be compared.
    fs::create_directory_symlink(t.dir.path(), tree.path() / "into-data");
    fs::create_directory_symlink(t.dir.path() / "key", tree.path() / "into-key");
    expect_error(list((tree.path() / "plain.txt").string()), 404, "Couldn't open that folder: Not a directory");
    for (const fs::path& refused : {tree.path() / "missing", fs::path("docs"), fs::path("."), t.dir.path(),
                                    t.dir.path() / "key", tree.path() / "into-data", tree.path() / "into-key",
                                    tree.path() / "into-data" / "key", t.dir.path() / ".." / t.dir.path().filename(),
                                    // The system's calls stop at a NUL: the data folder, not "x" in it.
                                    fs::path(t.dir.path().string() + std::string("\0x", 2))})
        expect_error(list(refused.string()), 404, "Couldn't open that folder: No such file or directory");
    // One error line for each refusal: the plain file and the ten paths of the loop.
    EXPECT_EQ(t.lines("err").size(), 11u);
}

// Without a path the answer is a list of places to start from, not the content of a folder.
TEST_F(FilesTest, StartingListNamesThePlacesThenTheRoot) {
    const fs::path profile = tree.path() / "profile";
    // Made in another order than the list shows them, and "Pictures" is a file, so it must not
    // appear as a place.
    for (const char* folder : {"Music", "Desktop", "Documents", "Videos"}) fs::create_directories(profile / folder);
    write_bytes(profile / "Pictures", "a file, not a folder");
    test::ScopedEnv user_profile("USERPROFILE", profile.c_str());
    auto place = [](const std::string& name, const fs::path& path) {
        return json{{"dir", true}, {"name", name}, {"path", path.string()}, {"place", true}};
    };
    // Places are marked "place" and the root "drive". The parent is null here, where the listing
    // of "/" has an empty string.
    json expected{{"items", json::array({place("Desktop", profile / "Desktop"), place("Documents", profile / "Documents"),
                                         place("Videos", profile / "Videos"), place("Music", profile / "Music"),
                                         place("Home", profile),
                                         {{"dir", true}, {"drive", true}, {"name", "/"}, {"path", "/"}}})},
                  {"parent", nullptr},
                  {"path", ""}};
    // Blank includes white space outside ASCII: U+3000 is the ideographic space. A request with no
    // path at all, below, counts as blank too.
    for (const char* blank : {"", "  ", "\t\u3000"}) {
        auto r = list(blank);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        EXPECT_EQ(json::parse(r->body), expected) << blank;
    }
    auto no_query = client->Get("/v1/orvel/files/list", auth());
    ASSERT_TRUE(no_query);
    EXPECT_EQ(json::parse(no_query->body), expected);

    // With neither variable there is no home folder to look in, and just the root is left.
    test::ScopedEnv no_profile("USERPROFILE", nullptr);
    test::ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(json::parse(list("")->body)["items"], json::array({{{"dir", true}, {"drive", true}, {"name", "/"}, {"path", "/"}}}));
}

TEST_F(FilesTest, SendsAFileWithItsTypeAndEncodedName) {
    std::string bytes;
    // 7 is odd, so the bytes run through all 256 values before they repeat. NUL, line ends and
    // bytes above 127 must all arrive unchanged.
    for (int i = 0; i < 300'000; ++i) bytes += static_cast<char>(i * 7);
    write_bytes(tree.path() / "Photo 1.JPG", bytes);
    write_bytes(tree.path() / "caf\u00e9 notes.md", "# hi");
    fs::create_symlink(tree.path() / "Photo 1.JPG", tree.path() / "shortcut.png");

    auto r = get((tree.path() / "Photo 1.JPG").string());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, bytes);
    // The extension is ".JPG", so the type is found without regard to case.
    EXPECT_EQ(r->get_header_value("content-type"), "image/jpeg");
    const std::string head = raw_head((tree.path() / "Photo 1.JPG").string());
    EXPECT_NE(head.find("\r\nx-orvel-file-name: Photo%201.JPG\r\n"), std::string::npos) << head;
    // The length is known at the start: the phone can tell a whole file from a cut one.
    EXPECT_NE(head.find("\r\nContent-Length: 300000\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;

    auto md = get((tree.path() / "caf\u00e9 notes.md").string());
    ASSERT_TRUE(md);
    EXPECT_EQ(md->body, "# hi");
    EXPECT_EQ(md->get_header_value("content-type"), "text/plain");
    // The é is the two bytes C3 A9 in UTF-8 and each is encoded by itself; the space becomes %20,
    // not a plus sign.
    EXPECT_NE(raw_head((tree.path() / "caf\u00e9 notes.md").string()).find("\r\nx-orvel-file-name: caf%C3%A9%20notes.md\r\n"),
              std::string::npos);

    // A link is followed; the name is the one asked for.
    auto linked = get((tree.path() / "shortcut.png").string());
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->body, bytes);
    // The type follows the name asked for, as the file name does: the link ends in ".png" although
    // its target is a ".JPG".
    EXPECT_EQ(linked->get_header_value("content-type"), "image/png");

    // Each file asked for with both get and raw_head is logged twice. Sizes are rounded down:
    // 300,000 / 1024 is 292.97 and gives 292 KB, and the 4 bytes of the note give 0 KB.
    EXPECT_EQ(t.lines_once("info", 5), (std::vector<std::string>{"Sent Photo 1.JPG to the phone (292 KB)",
                                                         "Sent Photo 1.JPG to the phone (292 KB)",
                                                         "Sent caf\u00e9 notes.md to the phone (0 KB)",
                                                         "Sent caf\u00e9 notes.md to the phone (0 KB)",
                                                         "Sent shortcut.png to the phone (292 KB)"}));
}

TEST_F(FilesTest, SendsUpToTheLimitAndRefusesMore) {
    fs::path exact = tree.path() / "exact.bin";
    fs::path over = tree.path() / "over.bin";
    write_bytes(exact, "");
    write_bytes(over, "");
    // Growing an empty file this way fills it with zero bytes, with no need to build 45 MB in
    // memory first.
    fs::resize_file(exact, k_file_send_limit);
    fs::resize_file(over, k_file_send_limit + 1);
    auto sent = get(exact.string());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 200);
    EXPECT_EQ(sent->body.size(), k_file_send_limit);
    // One byte over the limit still rounds to 45 MB, which is why the message names the same size
    // twice.
    expect_error(get(over.string()), 413, "That file is too big to open on the phone (45 MB; 45 MB at most).");
}

// What isn't a file, what is missing and what belongs to the program are refused with one and the
// same message, also when reached through a link. The last path ends in ".txt" after a NUL, where
// the system's calls would stop and open settings.json.
TEST_F(FilesTest, SendingRefusesWhatIsNoFileAndTheProgramsOwnFiles) {
    write_bytes(t.dir.path() / "settings.json", "{}");
    fs::create_directories(t.dir.path() / "key");
    write_bytes(t.dir.path() / "key" / "secret.key", "k");
    write_bytes(tree.path() / "here.txt", "x");
    fs::create_symlink(t.dir.path() / "settings.json", tree.path() / "settings-link.json");
    fs::create_directory_symlink(t.dir.path() / "key", tree.path() / "key-link");
    for (const fs::path& refused :
         {tree.path(), tree.path() / "missing.txt", fs::path("here.txt"), fs::path(""), t.dir.path() / "settings.json",
          t.dir.path() / "key" / "secret.key", tree.path() / "settings-link.json", tree.path() / "key-link" / "secret.key",
          fs::path((t.dir.path() / "settings.json").string() + std::string("\0.txt", 5))})
        expect_error(get(refused.string()), 404, "That file isn't on the PC any more.");
    // Root can read a file whatever its permissions are, so the refusal can't be brought about
    // when the tests run as root.
    if (::geteuid() != 0) {
        fs::permissions(tree.path() / "here.txt", fs::perms::none);
        expect_error(get((tree.path() / "here.txt").string()), 500, "Couldn't read that file: Permission denied");
    }
    EXPECT_TRUE(t.lines("info").empty());
}

// Counts what a streamed answer writes; the client "goes away" after
// `pieces_taken` pieces.
class CountingSink : public http::StreamSink {
public:
    // The default is a count that isn't reached in practice: such a client stays to the end.
    explicit CountingSink(std::size_t pieces_taken = SIZE_MAX) : m_pieces_taken(pieces_taken) {}
    // The piece is taken by value, so it lives in the coroutine for as long as the write does. A
    // refused piece isn't counted: with `pieces_taken` at 2, two pieces are counted and the third
    // gets false.
    Task<bool> write(std::string piece) override {
        if (pieces == m_pieces_taken) co_return false;
        ++pieces;
        bytes += piece.size();
        co_return true;
    }
    // Turns true as soon as the last accepted piece is in, before another write is tried.
    bool client_gone() const override { return pieces == m_pieces_taken; }
    // The callback is dropped, so a producer learns that the client is gone from write or
    // client_gone.
    void on_client_gone(std::function<void()>) override {}

    std::size_t pieces = 0;
    std::uint64_t bytes = 0;

private:
    std::size_t m_pieces_taken;
};

// The file route's streamed answer for `path`, straight from its handler.
http::Streamed file_stream(Runtime& runtime, std::shared_ptr<AppState> state, const fs::path& path) {
    http::Request request;
    request.method = "GET";
    request.path = "/v1/orvel/files/get";
    request.headers.set("authorization", "Bearer " + k_code);
    // Set without percent-encoding: no URL is parsed on this way in.
    request.query_values["path"] = path.string();
    auto reply = test::run_task(runtime, get_files_get(links_deps(state), std::move(request)));
    // An error answer is another kind of reply; throwing here fails the test at its cause rather
    // than in a later step.
    if (!std::holds_alternative<http::Streamed>(reply)) throw std::runtime_error("no stream");
    return std::get<http::Streamed>(std::move(reply));
}

// The handler looks at the file and fixes the length; the producer reads it later. Resizing the
// file between these two calls gives the same result on each run, with no race to win.
TEST_F(FilesTest, AStreamStopsWhenTheClientGoesAndIsCutWhenTheFileGetsShorter) {
    Runtime runtime(1);
    const fs::path file = tree.path() / "growing.bin";
    write_bytes(file, "");
    fs::resize_file(file, k_file_send_limit);

    // Two pieces are far less than the 45 MB file, so the download is broken off in the middle.
    auto gone = std::make_shared<CountingSink>(2);
    test::run_task(runtime, file_stream(runtime, t.state, file).producer(gone));
    EXPECT_EQ(gone->pieces, 2u);
    EXPECT_TRUE(t.lines("info").empty()) << "a download the phone broke off isn't reported as sent";

    // Looked at while within the limit, longer by the time it is read: sent
    // as long as it was, which is the length the answer announced.
    auto stream = file_stream(runtime, t.state, file);
    ASSERT_EQ(stream.length, std::optional<std::uint64_t>(k_file_send_limit));
    // One byte more than the limit, and than the announced length. That byte must not be sent, or
    // the body would be longer than its Content-Length.
    fs::resize_file(file, k_file_send_limit + 1);
    auto sink = std::make_shared<CountingSink>();
    test::run_task(runtime, stream.producer(sink));
    EXPECT_EQ(sink->bytes, k_file_send_limit);
    // The limit in KB: 45 * 1024 = 46080.
    EXPECT_EQ(t.lines("info"), std::vector<std::string>{"Sent growing.bin to the phone (46080 KB)"});

    // Shorter by the time it is read: the announced length can't be filled,
    // so the stream is cut rather than ended as if whole.
    fs::resize_file(file, 300'000);
    stream = file_stream(runtime, t.state, file);
    // Announced as 300,000 bytes, with 5000 left to read. Those are still sent before the stream
    // is cut.
    fs::resize_file(file, 5000);
    sink = std::make_shared<CountingSink>();
    EXPECT_THROW(test::run_task(runtime, stream.producer(sink)), http::StreamCut);
    EXPECT_EQ(sink->bytes, 5000u);
    EXPECT_EQ(t.lines("err"), std::vector<std::string>{"growing.bin got shorter while it was sent"});
    // Still the one line of the complete download above: the cut one isn't reported as sent.
    EXPECT_EQ(t.lines("info").size(), 1u);
}

// Over the wire: the phone's client sees the short file as a failed download.
TEST_F(FilesTest, AFileThatGetsShorterWhileSentIsNoCompleteAnswer) {
    const fs::path file = tree.path() / "shrinking.bin";
    // Far more than the sockets between here and the client hold.
    write_bytes(file, "");
    // Below the send limit of 45 MB, so the file is accepted.
    fs::resize_file(file, 40'000'000);
    testing::RawClient raw(served->port());
    std::string query = httplib::detail::params_to_query_str({{"path", file.string()}});
    raw.send("GET /v1/orvel/files/get?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + k_code +
             "\r\n\r\n");
    // Waiting for the end of the head makes sure that the full length has been announced before
    // the file shrinks.
    ASSERT_TRUE(raw.read_until("\r\n\r\n"));
    fs::resize_file(file, 1000);
    // The request doesn't ask for the connection to be closed, so the close comes from the server
    // and is the sign of failure that the client gets.
    ASSERT_TRUE(raw.read_to_close(std::chrono::seconds(10))) << "the connection stayed open";
    const std::string& got = raw.received();
    EXPECT_NE(got.find("\r\nContent-Length: 40000000\r\n"), std::string::npos) << got.substr(0, 300);
    // The 4 is the blank line that ends the head; what follows is the body, which must fall short
    // of the announced length.
    EXPECT_LT(got.size() - (got.find("\r\n\r\n") + 4), 40'000'000u);
}

// The cases run in order in one folder, and later ones rely on the files that earlier ones left.
TEST_F(FilesTest, SavesUploadsUnderCleanNumberedNames) {
    const std::string folder = tree.path().string();
    struct Case {
        std::string name;
        std::string body;
        std::string saved;
    };
    fs::create_directory(tree.path() / "taken.txt");  // a folder takes the name too
    fs::create_symlink(tree.path() / "nowhere.txt", tree.path() / "dangling.txt");
    // The name is cleaned first and then numbered if taken: " a.txt " becomes "a.txt" and, as the
    // third of that name, "a (3).txt". The number goes before the last extension, so
    // "archive.tar.gz" gives "archive.tar (2).gz". Slash, colon and question mark become
    // underscores, and dots at either end are dropped.
    for (const Case& c : {
             Case{"a.txt", "one", "a.txt"},
             Case{"a.txt", "two", "a (2).txt"},
             Case{" a.txt ", "three", "a (3).txt"},
             Case{"archive.tar.gz", "", "archive.tar.gz"},
             Case{"archive.tar.gz", "x", "archive.tar (2).gz"},
             Case{"README", "r", "README"},
             Case{"README", "r2", "README (2)"},
             Case{"a/b:c?.txt", "c", "a_b_c_.txt"},
             Case{"..hidden.txt.", "h", "hidden.txt"},
             Case{"taken.txt", "t", "taken (2).txt"},
             // A link whose target is missing still takes the name, and nothing reaches its target.
             Case{"dangling.txt", "d", "dangling (2).txt"},
         }) {
        auto r = put(folder, c.name, c.body);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << c.name << ": " << r->body;
        EXPECT_EQ(json::parse(r->body), (json{{"path", folder + "/" + c.saved}, {"saved", c.saved}})) << c.name;
        EXPECT_EQ(read_bytes(tree.path() / c.saved), c.body) << c.name;
    }
    // The first file keeps its content: a later upload of the same name makes a new file and
    // doesn't replace it.
    EXPECT_EQ(read_bytes(tree.path() / "a.txt"), "one");
    EXPECT_FALSE(fs::exists(tree.path() / "nowhere.txt"));

    // A name longer than a folder entry holds, and the copies of one that
    // just fits, lose characters of their stem.
    for (const Case& c : {Case{std::string(300, 'n'), "long", std::string(255, 'n')},
                          Case{std::string(251, 'f') + ".jpg", "first", std::string(251, 'f') + ".jpg"},
                          Case{std::string(251, 'f') + ".jpg", "second", std::string(247, 'f') + " (2).jpg"}}) {
        auto r = put(folder, c.name, c.body);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(json::parse(r->body)["saved"], c.saved);
        EXPECT_EQ(read_bytes(tree.path() / c.saved), c.body);
    }

    // The folder as sent, trailing separator and all, without a doubled one.
    auto trailing = put(folder + "/", "a.txt", "four");
    ASSERT_TRUE(trailing);
    // Number 4, because the first cases took "a.txt", "a (2).txt" and "a (3).txt".
    EXPECT_EQ(json::parse(trailing->body)["path"], folder + "/a (4).txt");

    // 3077 bytes, which the log rounds down to 3 KB.
    std::string big(3 * 1024 + 5, 'b');
    ASSERT_TRUE(put(folder, "big.bin", big));
    EXPECT_EQ(t.lines("info").back(), "Saved big.bin from the phone (3 KB)");
    EXPECT_EQ(t.lines("info").front(), "Saved a.txt from the phone (0 KB)");
}

TEST_F(FilesTest, UploadsRefuseMissingFoldersBadNamesAndKeptFolders) {
    const std::string folder = tree.path().string();
    write_bytes(tree.path() / "file.txt", "x");
    const fs::path home = tree.path() / "home";
    fs::create_directories(home / ".config" / "autostart");
    // Set before the uploads, so that the autostart folder under this home is one of the kept
    // places. Without XDG_CONFIG_HOME the settings folder is the usual ".config".
    test::ScopedEnv home_env("HOME", home.c_str());
    test::ScopedEnv config_env("XDG_CONFIG_HOME", nullptr);
    fs::create_directory_symlink(home / ".config" / "autostart", tree.path() / "starts");
    fs::create_directory_symlink(t.dir.path(), tree.path() / "data");
    // The program's own folders are missing for the phone, as the listing has them.
    for (const fs::path& missing :
         {tree.path() / "missing", tree.path() / "file.txt", fs::path("relative"), fs::path(""), t.dir.path(),
          tree.path() / "data", fs::path((home / ".config" / "autostart").string() + std::string("\0/x", 3))})
        expect_error(put(missing.string(), "run.desktop", "x"), 404, "That folder isn't on the PC any more.");
    // A folder the phone sees and may not write to is refused as such.
    for (const fs::path& refused : {home / ".config" / "autostart", tree.path() / "starts"})
        expect_error(put(refused.string(), "run.desktop", "x"), 403, std::string(k_folder_not_shared));
    // Names with nothing left after dots and spaces are dropped, and the device names of Windows,
    // which are refused in either case and with extensions: "com1.tar.gz" counts as "com1".
    for (const char* nameless : {"", "...", "  ", ". .", "CON", "nul.txt", "com1.tar.gz", "LPT3"})
        expect_error(put(folder, nameless, "x"), 400, "The file has no name.");

    auto wrong_code = client->Post("/v1/orvel/files/put?folder=" + folder + "&name=x.txt",
                                   {{"Authorization", "Bearer nope"}}, "x", "application/octet-stream");
    ASSERT_TRUE(wrong_code);
    EXPECT_EQ(wrong_code->status, 401);
    // The four are "file.txt", "home", "starts" and "data", all made above: no refused upload left
    // an entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(tree.path()), fs::directory_iterator()), 4);
    EXPECT_TRUE(fs::is_empty(home / ".config" / "autostart"));
    EXPECT_TRUE(t.lines("info").empty());
}

// Nothing from the phone lands where it would run by itself or let someone
// in, however the place is reached: through a link, "..", or a link at the
// kept name itself.
TEST_F(FilesTest, UploadsRefuseThePlacesThatRunFiles) {
    const fs::path home = tree.path() / "home";
    const fs::path xdg_config = tree.path() / "config";
    const fs::path xdg_data = tree.path() / "data-home";
    const fs::path project = tree.path() / "project";
    const fs::path dotfiles = tree.path() / "dotfiles";
    for (const fs::path& made :
         {home / ".ssh", home / ".config" / "systemd" / "user", home / ".local" / "share" / "systemd" / "user",
          home / ".config" / "fish" / "conf.d", xdg_config / "systemd" / "user", xdg_config / "fish",
          xdg_data / "systemd" / "user", project / ".claude", project / "src", dotfiles / "claude"})
        fs::create_directories(made);
    // The user's agent settings live elsewhere, and a start-up file is a
    // link to a file not made yet.
    fs::create_directory_symlink(dotfiles / "claude", home / ".claude");
    // Saving "profile" in the dotfiles folder would create the file that this link points to, and
    // so a start-up file. That is why the name is refused there although nothing exists yet.
    fs::create_symlink(dotfiles / "profile", home / ".profile");
    fs::create_directory_symlink(home / ".ssh", tree.path() / "keys");
    test::ScopedEnv home_env("HOME", home.c_str());
    test::ScopedEnv profile_env("USERPROFILE", nullptr);
    // The settings and data folders are moved away from their defaults. The cases expect both the
    // moved places and the usual ones under the home folder to be refused.
    test::ScopedEnv config_env("XDG_CONFIG_HOME", xdg_config.c_str());
    test::ScopedEnv data_env("XDG_DATA_HOME", xdg_data.c_str());

    struct Case {
        fs::path folder;
        std::string name;
        // Left empty by the saved cases further down, which expect no refusal.
        std::string_view refusal = {};
    };
    // Whole folders, and single names where the folder is shared otherwise.
    const std::vector<Case> refused{
        {home / ".ssh", "authorized_keys", k_folder_not_shared},
        {tree.path() / "keys", "authorized_keys", k_folder_not_shared},
        {home / ".config" / "systemd" / "user", "run.service", k_folder_not_shared},
        {home / ".local" / "share" / "systemd" / "user", "run.service", k_folder_not_shared},
        {xdg_config / "systemd" / "user", "run.timer", k_folder_not_shared},
        {xdg_data / "systemd" / "user", "run.service", k_folder_not_shared},
        {home / ".config" / "fish" / "conf.d", "run.fish", k_folder_not_shared},
        {xdg_config / "fish", "config.fish", k_folder_not_shared},
        {project / ".claude", "settings.json", k_name_not_shared},
        {project / ".claude", "settings.local.json", k_name_not_shared},
        {project / "src" / ".." / ".claude", "settings.json", k_name_not_shared},
        {home / ".claude", "settings.json", k_name_not_shared},
        {dotfiles / "claude", "settings.local.json", k_name_not_shared},
        {dotfiles, "profile", k_name_not_shared},
    };
    // The folder alone decides for the first eight cases, folder and name together for the rest.
    // The agent settings are refused by the linked path and by the real one in the dotfiles
    // folder.
    for (const auto& c : refused)
        expect_error(put(c.folder.string(), c.name, "x"), 403, std::string(c.refusal));
    // The status alone wouldn't show a file that was written before the refusal, so the folders
    // are looked at as well.
    EXPECT_TRUE(fs::is_empty(home / ".ssh"));
    EXPECT_TRUE(fs::is_empty(project / ".claude"));
    EXPECT_TRUE(fs::is_empty(dotfiles / "claude"));
    EXPECT_FALSE(fs::exists(dotfiles / "profile"));

    // Next to them, files are saved as anywhere else.
    const std::vector<Case> saved{
        {project / ".claude", "notes.md"},
        {home, "bashrc"},
        {dotfiles, "other"},
        {home / ".config", "run.service"},
    };
    // The near misses: another name in ".claude", "bashrc" without its dot, another file among the
    // dotfiles, and a service file outside the systemd folders. They keep the refusals from
    // growing wider than they need to be.
    for (const auto& c : saved) {
        auto r = put(c.folder.string(), c.name, "x");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << c.folder << " " << c.name << ": " << r->body;
    }
    // One line for each saved file, and so none for the refused ones.
    EXPECT_EQ(t.lines("info").size(), saved.size());
}

// A full disk mid-file leaves no cut file under the name the phone asked
// for, and no temporary one either.
TEST_F(FilesTest, AnUploadTheDiskCantHoldLeavesNothingBehind) {
    const std::string folder = tree.path().string();
    {
        // Stands in for a full disk: writing fails once a file reaches 1 MB, with 5 MB on the way.
        // The message is therefore "File too large" and not one about missing space. The limit
        // ends with this block, before the second upload.
        test::FileSizeLimit full(1'048'576);
        expect_error(put(folder, "photo.jpg", std::string(5 * 1'048'576, 'p')), 500,
                     "Couldn't save it on the PC: File too large");
    }
    EXPECT_TRUE(fs::is_empty(tree.path()));
    auto again = put(folder, "photo.jpg", "small");
    ASSERT_TRUE(again);
    // Without a number, so the failed upload no longer holds the name.
    EXPECT_EQ(json::parse(again->body)["saved"], "photo.jpg");
    EXPECT_EQ(read_bytes(tree.path() / "photo.jpg"), "small");
}

// Finding a free name and taking it must be one step. If two uploads could both find "same.txt"
// free, one would overwrite the other.
TEST_F(FilesTest, ParallelUploadsOfOneNameMakeAsManyFiles) {
    constexpr int k_uploads = 10;
    std::vector<std::thread> threads;
    // Sized before the threads start: each writes its own element and the vector doesn't move, so
    // no lock is needed.
    std::vector<std::string> saved(k_uploads);
    for (int i = 0; i < k_uploads; ++i) {
        // `i` is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, i] {
            httplib::Client own("127.0.0.1", served->port());
            own.set_read_timeout(20, 0);
            auto r = put(own, tree.path().string(), "same.txt", "upload " + std::to_string(i));
            if (r && r->status == 200) saved[i] = json::parse(r->body)["saved"];
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> distinct(saved.begin(), saved.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(k_uploads));
    EXPECT_TRUE(distinct.count("same.txt"));
    // Ten uploads take the plain name and the numbers 2 to 10, so the highest number shows that
    // none was skipped.
    EXPECT_TRUE(distinct.count("same (10).txt"));
    // Each file holds the text of the upload that was told its name, so no two answers were mixed
    // up.
    for (int i = 0; i < k_uploads; ++i) EXPECT_EQ(read_bytes(tree.path() / saved[i]), "upload " + std::to_string(i));
}

}  // namespace
}  // namespace orvel
