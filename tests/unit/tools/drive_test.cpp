// The Drive tools against a fake Drive v3: the search query and its lines,
// Google's errors, and downloads (exports, folders, names made safe, broken
// bodies, targets that exist already).

#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"
#include "links/drive_store.hpp"
#include "links/drive_token.hpp"
#include "tools/drive.hpp"
#include "fakes/fake_drive.hpp"
#include "support/chatgpt_world.hpp"
#include "support/link_stores.hpp"
#include "support/temp_dir.hpp"

namespace orvel::tools {
namespace {

using nlohmann::json;

// Runs the Drive search and download tools against a fake server and compares both what they
// answer and what they asked for. The fixture points the Drive endpoint at the fake, stores a
// token that is still valid and moves the user's folder into a temporary directory. A search is
// one request turned into lines of text; a download asks for the name and type first, then for the
// content, and writes it under a cleaned name. Failures are checked for what they leave on disk
// and in the log as well as for their message.
TEST(DriveRules, QueryIdsAndNames) {
    EXPECT_EQ(drive_query(" \t"), "trashed = false");
    // The outer blanks go but the double space inside stays. Quotes and backslashes are escaped,
    // because the words sit inside a quoted string of the query and a bare quote would end it
    // early.
    EXPECT_EQ(drive_query(" Zad's  plan\\x "),
              R"(trashed = false and (name contains 'Zad\'s  plan\\x' or fullText contains 'Zad\'s  plan\\x'))");
    for (std::string id : {"1AbC-d_9", "x"}) EXPECT_TRUE(is_drive_file_id(id)) << id;
    // An id becomes part of the request path, so a slash, dot, blank, quote or non-ASCII letter is
    // refused.
    for (std::string id : {"", "a b", "a/b", "a.b", "ä", "a'b"}) EXPECT_FALSE(is_drive_file_id(id)) << id;
    // Each forbidden character becomes one underscore, and so does each control character: 0x7f
    // and the two-byte U+0085 give the two before `end`. An empty name, `.` and `..` can't name a
    // file and become `file`, while `...` is kept.
    const std::pair<std::string, std::string> names[] = {
        {"Plan: 2024/25.pdf", "Plan_ 2024_25.pdf"},
        {"a\"*<>?\\|b", "a_______b"},
        {std::string("tab\there\x7f") + "\xc2\x85" + "end", "tab_here__end"},
        {"Zürich  notes ", "Zürich  notes "},
        {"", "file"},
        {".", "file"},
        {"..", "file"},
        {"...", "..."},
    };
    for (const auto& [name, cleaned] : names) EXPECT_EQ(clean_file_name(name), cleaned) << name;
}

class DriveTools : public ::testing::Test {
protected:
    DriveTools() {
        // This has to be set before any tool runs, so that requests go to the fake.
        world.ts.state->endpoints.google_drive = drive.base();
        auto stored = drive_store->change([&](gdrive::Store& s) {
            s.client_id = "client";
            s.refresh = "refresh";
            s.access = "drive-token";
            // One hour past the fake clock's present, so the stored access token counts as valid
            // and the tools can send it as it is.
            s.expires_at = world.clock->now_ms() + 3'600'000;
            return true;
        });
        EXPECT_TRUE(stored);
    }
    ToolsDeps deps() { return tools_deps(world.ts.state, nullptr, nullptr, drive_store); }
    ToolResult search(json arguments) { return world.run(drive_search(deps(), std::move(arguments))); }
    ToolResult download(json arguments) { return world.run(drive_download(deps(), std::move(arguments))); }
    std::filesystem::path drive_dir() { return home.path() / "Documents" / "Orvel" / "Drive"; }
    // Lists the names in a folder, sorted because directory order isn't fixed. A folder that
    // doesn't exist gives an empty list instead of an exception, which the failure test relies on.
    std::vector<std::string> files_in(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::FakeDrive drive;
    test::ChatgptWorld world;
    std::shared_ptr<DriveStore> drive_store = test::drive_store(*world.ts.state);
    test::TempDir home;
    // Built after `home`, whose path it takes, and undone before that folder is removed. The
    // default download folder is expected below this path.
    test::ScopedEnv profile{"USERPROFILE", home.path().c_str()};
};

TEST_F(DriveTools, SearchAsksForTheNewestFifteenAndListsThem) {
    drive.set_search_answer(R"({"files":[{"id":"f1","name":"Zad's plan","mimeType":"application/pdf",)"
                            R"("modifiedTime":"2026-01-02T03:04:05Z"},{"id":"f2","name":7}]})");
    // The second file has a number for a name and no type or time. Each such field is printed
    // empty, so the line keeps its four columns.
    EXPECT_EQ(search({{"query", " Zad's plan "}}),
              tool_success("f1 | Zad's plan | application/pdf | 2026-01-02T03:04:05Z\nf2 |  |  | "));
    auto seen = drive.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/drive/v3/files");
    EXPECT_EQ(seen[0].authorization, "Bearer drive-token");
    // The whole map is compared, so an added parameter fails the test just as a missing one does.
    EXPECT_EQ(seen[0].query, (std::map<std::string, std::string>{
                                 {"q", R"(trashed = false and (name contains 'Zad\'s plan' or fullText contains 'Zad\'s plan'))"},
                                 {"orderBy", "modifiedTime desc"},
                                 {"pageSize", "15"},
                                 {"fields", "files(id,name,mimeType,modifiedTime)"}}));
}

TEST_F(DriveTools, SearchAnswersThatAreNotFiles) {
    // A missing `files`, or one that isn't a list, counts as no match; an `error` object is a
    // failure that passes on Google's own message.
    const std::pair<std::string, ToolResult> cases[] = {
        {R"({"files":[]})", tool_success("No files matched.")},
        {R"({"kind":"drive#fileList"})", tool_success("No files matched.")},
        {R"({"files":"none"})", tool_success("No files matched.")},
        {R"({"error":{"code":403,"message":"Rate limit exceeded"}})", tool_failure("Google Drive: Rate limit exceeded")},
    };
    for (const auto& [body, expected] : cases) {
        drive.set_search_answer(body);
        // The query is a number here, and the tool must still answer instead of throwing.
        EXPECT_EQ(search({{"query", 5}}), expected) << body;
    }
    drive.set_search_answer("<html>");
    auto unreadable = search(json::object());
    EXPECT_TRUE(unreadable.failed);
    // Only the beginning is compared, because the rest is the parser's own wording.
    EXPECT_TRUE(unreadable.text.starts_with("Couldn't read Google Drive's answer: ")) << unreadable.text;
    EXPECT_EQ(drive.requests().back().query.at("q"), "trashed = false");
}

TEST_F(DriveTools, WithoutASignInNothingIsAsked) {
    (void)drive_store->change([](gdrive::Store& s) {
        s = gdrive::Store{};
        return true;
    });
    EXPECT_EQ(search({{"query", "x"}}), tool_failure(std::string(gdrive::k_not_connected)));
    // The sign-in comes before the id is looked at.
    EXPECT_EQ(download({{"file_id", "a/b"}}), tool_failure(std::string(gdrive::k_not_connected)));
    // Neither the search nor the download may reach the server without a sign-in.
    EXPECT_TRUE(drive.requests().empty());
}

TEST_F(DriveTools, DownloadsGoogleDocumentsAsPdfAndOtherFilesAsThey_are) {
    drive.add_file("doc1", {"Budget: 2026/Q1", "application/vnd.google-apps.document", "budget"});
    // The name already ends in `.PDF`, so no second extension is added; the comparison ignores
    // case.
    drive.add_file("doc2", {"Report.PDF", "application/vnd.google-apps.spreadsheet", "report"});
    // The length is given because the bytes contain a zero, where a plain C string would end: two
    // bytes, the zero and `jpeg` make 7.
    drive.add_file("bin1", {"photo.jpg", "image/jpeg", std::string("\xff\xd8\0jpeg", 7)});
    EXPECT_EQ(download({{"file_id", " doc1 "}}), tool_success("Saved to " + (drive_dir() / "Budget_ 2026_Q1.pdf").string()));
    EXPECT_EQ(download({{"file_id", "doc2"}}), tool_success("Saved to " + (drive_dir() / "Report.PDF").string()));
    EXPECT_EQ(download({{"file_id", "bin1"}}), tool_success("Saved to " + (drive_dir() / "photo.jpg").string()));
    EXPECT_EQ(read_file(drive_dir() / "Budget_ 2026_Q1.pdf").value_or(""), "PDF of budget");
    EXPECT_EQ(read_file(drive_dir() / "photo.jpg").value_or(""), std::string("\xff\xd8\0jpeg", 7));
    // The exact list shows that no partial or temporary file stays beside the three downloads.
    EXPECT_EQ(files_in(drive_dir()), (std::vector<std::string>{"Budget_ 2026_Q1.pdf", "Report.PDF", "photo.jpg"}));
    auto seen = drive.requests();
    // Each of the three downloads makes two requests: one for name and type, one for the content.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].path, "/drive/v3/files/doc1");
    EXPECT_EQ(seen[0].query, (std::map<std::string, std::string>{{"fields", "name,mimeType"}}));
    EXPECT_EQ(seen[1].path, "/drive/v3/files/doc1/export");
    EXPECT_EQ(seen[1].query, (std::map<std::string, std::string>{{"mimeType", "application/pdf"}}));
    // The content of the third file comes sixth. An ordinary file is fetched from its own path
    // with `alt=media`, where a Google document goes through `/export`.
    EXPECT_EQ(seen[5].path, "/drive/v3/files/bin1");
    EXPECT_EQ(seen[5].query, (std::map<std::string, std::string>{{"alt", "media"}}));
    // The log keeps the name as Drive has it, with the colon and slash, plus the added `.pdf`;
    // only the name on disk is cleaned.
    EXPECT_EQ(world.ts.lines("in"), (std::vector<std::string>{"Downloaded Budget: 2026/Q1.pdf from Google Drive",
                                                              "Downloaded Report.PDF from Google Drive",
                                                              "Downloaded photo.jpg from Google Drive"}));
}

TEST_F(DriveTools, ADefaultTargetNeverReplacesAFileButSaveToDoes) {
    drive.add_file("t1", {"notes.txt", "text/plain", "new notes"});
    std::filesystem::create_directories(drive_dir());
    std::ofstream(drive_dir() / "notes.txt") << "mine";
    // The name is taken, so the new file gets `-2` before its extension and the file already there
    // stays untouched.
    EXPECT_EQ(download({{"file_id", "t1"}}), tool_success("Saved to " + (drive_dir() / "notes-2.txt").string()));
    EXPECT_EQ(read_file(drive_dir() / "notes.txt").value_or(""), "mine");
    EXPECT_EQ(read_file(drive_dir() / "notes-2.txt").value_or(""), "new notes");

    auto target = home.path() / "elsewhere" / "n.txt";
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target) << "old";
    // A path given by the caller is trimmed and used as it stands, and the file there is replaced.
    EXPECT_EQ(download({{"file_id", "t1"}, {"save_to", "  " + target.string() + " "}}),
              tool_success("Saved to " + target.string()));
    EXPECT_EQ(read_file(target).value_or(""), "new notes");
    // Just the one name: the file was replaced, with no numbered copy and no temporary file left.
    EXPECT_EQ(files_in(target.parent_path()), std::vector<std::string>{"n.txt"});
}

TEST_F(DriveTools, DownloadFailuresLeaveNothingBehind) {
    drive.add_file("dir1", {"Projects", "application/vnd.google-apps.folder", ""});
    // The name and type are still answered for this file; the 403 comes only when its content is
    // asked for.
    drive.add_file("gone", {"gone.txt", "text/plain", "x", false, 403});
    // The body of this file stops short, so the failure comes after the transfer has begun.
    drive.add_file("cut1", {"big.bin", "application/octet-stream", std::string(200'000, 'b'), true});
    auto target = home.path() / "keep" / "big.bin";
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target) << "keep me";

    EXPECT_EQ(download({{"file_id", "a b"}}), tool_failure("That isn't a Drive file id. Use one from drive_search."));
    EXPECT_EQ(download({{"file_id", "dir1"}}), tool_failure("That is a folder. Search inside it for its files."));
    EXPECT_EQ(download({{"file_id", "missing"}}), tool_failure("Google Drive: File not found: missing."));
    EXPECT_EQ(download({{"file_id", "gone"}}), tool_failure("Google Drive wouldn't give the file (403)."));
    auto cut = download({{"file_id", "cut1"}, {"save_to", target.string()}});
    EXPECT_TRUE(cut.failed);
    EXPECT_TRUE(cut.text.starts_with("The download broke off: ")) << cut.text;
    // The old content must survive a broken transfer, so the target may be replaced only after the
    // whole body has arrived.
    EXPECT_EQ(read_file(target).value_or(""), "keep me");
    EXPECT_EQ(files_in(target.parent_path()), std::vector<std::string>{"big.bin"});
    // Also holds when the folder was never made, since `files_in` gives an empty list for it.
    EXPECT_EQ(files_in(drive_dir()), std::vector<std::string>{});
    // The `Downloaded` line is written only for a download that succeeded.
    EXPECT_TRUE(world.ts.lines("in").empty());
}

}  // namespace
}  // namespace orvel::tools
