// Devices seen, pictures as data URLs, opening folders, approvals and the
// update install, as the window calls them.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "commands/inline_commands.hpp"
#include "unit/commands/command_fixture.hpp"

namespace orvel {
namespace {

using Json = nlohmann::json;

// Runs each command by name through call() and checks its JSON or error text together with what
// reached the services behind it: the paths handed to the opener and the downloads handed to the
// installer. The settings place the attachments folder inside one static temp directory, so files
// written by one test are still there for later tests in the same process. Tests replace single
// entries of context.services just before the call that should use them.
class InlineCommands : public test::CommandFixture {
public:
    // The base class is built before any member of this one, so its settings have to come from a
    // static function.
    InlineCommands() : CommandFixture(with_attachments()) {}

    static Settings with_attachments() {
        Settings s;
        s.claude_reply_dir = (folder.path() / "attachments").string();
        return s;
    }
    std::filesystem::path attachments() { return folder.path() / "attachments"; }
    // Binary mode keeps the bytes exactly as given, which the base64 answers depend on. The stream
    // is a temporary, so the file is closed when the statement ends and a command can read it at
    // once.
    void write(const std::filesystem::path& path, const std::string& bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // Static because with_attachments() needs the path while the base is still being constructed.
    static inline test::TempDir folder;
};

TEST_F(InlineCommands, MyDevicesListsTheSeenDevicesNewestFirst) {
    EXPECT_EQ(call("my_devices")->dump(), "[]");
    // Stored oldest first, so the reversed order expected below has to come from the command.
    t.state->devices().update([](devices::Store& store) {
        store.devices = {{"a", "Old phone", 1, 10}, {"b", "New phone", 2, 20}};
        return true;
    });
    EXPECT_EQ(call("my_devices")->dump(),
              R"([{"id":"b","name":"New phone","first_seen":2,"last_seen":20},)"
              R"({"id":"a","name":"Old phone","first_seen":1,"last_seen":10}])");
}

TEST_F(InlineCommands, PictureDataReadsOnlyNamesInTheFolder) {
    // The hex escape ends at P, so these are the four bytes 89 50 4E 47, which is iVBORw== in
    // base64. The upper-case extension must still give image/png.
    write(attachments() / "shot.PNG", "\x89PNG");
    write(attachments() / "photo.jpeg", "ab");
    write(attachments() / "scan.bmp", "ab");
    write(attachments() / "noext", "ab");
    // A leading dot alone makes no extension for std::filesystem, so this gets the image/jpeg
    // fallback, as noext and scan.bmp do.
    write(attachments() / ".webp", "ab");
    write(attachments() / "blank", "");
    // This file exists, so the refusal of ../outside.png can't be put down to a missing file.
    write(folder.path() / "outside.png", "secret");
    struct Case {
        std::string name, answer;
    };
    const std::vector<Case> cases = {
        {"shot.PNG", "data:image/png;base64,iVBORw=="}, {"photo.jpeg", "data:image/jpeg;base64,YWI="},
        {"scan.bmp", "data:image/jpeg;base64,YWI="},    {"noext", "data:image/jpeg;base64,YWI="},
        {".webp", "data:image/jpeg;base64,YWI="},       {"blank", "data:image/jpeg;base64,"},
    };
    for (const auto& c : cases) {
        auto answer = call("picture_data", {{"name", c.name}});
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        EXPECT_EQ(*answer, c.answer);
    }
    for (std::string name : {"../outside.png", "..\\outside.png", "C:outside.png", "sub/x.png"}) {
        auto refused = call("picture_data", {{"name", name}});
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(), "not a picture in that folder");
    }
    // A plain name passes the folder check, so a missing file has to fail with a different error.
    auto missing = call("picture_data", {{"name", "gone.png"}});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error(), "not a picture in that folder");
}

TEST_F(InlineCommands, OpenFolderShowsFoldersAndOnlyOurOwnFiles) {
    auto blank = call("open_folder", {{"path", "   "}});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "There's no folder set.");

    auto fresh = folder.path() / "new" / "deeper";
    // The spaces around the path are trimmed before use, and a folder that doesn't exist yet is
    // created with its parents and then opened.
    ASSERT_TRUE(call("open_folder", {{"path", " " + fresh.string() + " "}}));
    EXPECT_TRUE(std::filesystem::is_directory(fresh));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], fresh);

    // A file runs its default program: only files of our own folders open.
    write(folder.path() / "run-me.sh", "#!/bin/sh\n");
    write(attachments() / "shot.png", "x");
    auto refused = call("open_folder", {{"path", (folder.path() / "run-me.sh").string()}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string(k_not_our_file));
    // The text begins with the attachments folder but resolves to run-me.sh beside it, so
    // comparing the unresolved prefix wouldn't be enough.
    auto sneaky = call("open_folder", {{"path", (attachments() / ".." / "run-me.sh").string()}});
    ASSERT_FALSE(sneaky);
    ASSERT_TRUE(call("open_folder", {{"path", (attachments() / "shot.png").string()}}));
    // Still two entries: neither refused path reached the opener.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1], attachments() / "shot.png");

    context.services.open = [](const std::filesystem::path&) -> Result<void> { return fail("no file manager"); };
    EXPECT_EQ(call("open_folder", {{"path", fresh.string()}}).error(), "no file manager");
}

TEST_F(InlineCommands, ApprovalsAreListedAndAnsweredOnce) {
    EXPECT_EQ(call("approvals_waiting")->dump(), R"({"waiting":[]})");
    auto added = context.services.approvals->add({"Run a command", "ls"}, 1000, 2000, runtime.executor());
    ASSERT_TRUE(added);
    const auto& waiting = *added;
    EXPECT_EQ(call("approvals_waiting")->dump(),
              R"({"waiting":[{"at":2000,"detail":"ls","id":")" + waiting.id + R"(","what":"Run a command"}]})");
    // An unknown id is answered with false, not with an error.
    EXPECT_EQ(*call("approvals_reply", {{"id", "nobody"}, {"allow", true}}), false);
    EXPECT_EQ(*call("approvals_reply", {{"id", waiting.id}, {"allow", true}}), true);
    // The first answer stands: this second reply returns false, and remove() below still gives
    // true, the answer from the first.
    EXPECT_EQ(*call("approvals_reply", {{"id", waiting.id}, {"allow", false}}), false);
    EXPECT_EQ(context.services.approvals->remove(waiting), std::optional<bool>(true));
}

TEST_F(InlineCommands, InstallTakesOnlyThisRunsDownloadThenEndsTheProgram) {
    std::vector<std::filesystem::path> installed;
    context.services.install = [&](UpdateInstalls&, ActivityLog&, const std::filesystem::path& p) -> Result<void> {
        installed.push_back(p);
        if (p.filename() == "broken") return fail("Couldn't write the new version: disk full");
        return {};
    };
    auto named = call("install_update", {{"path", "/usr/bin/env"}});
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), "The downloaded update looks wrong — check for updates again.");
    EXPECT_TRUE(installed.empty());

    // remember() is what makes a path acceptable; the same command with a path never remembered
    // was refused above before the installer ran.
    context.services.downloads->remember(folder.path() / "broken");
    EXPECT_EQ(call("install_update", {{"path", (folder.path() / "broken").string()}}).error(),
              "Couldn't write the new version: disk full");

    // A successful install ends the program, so run() goes on another thread and its return is
    // what the test waits for.
    auto ran = std::async(std::launch::async, [this] { return shell.run(); });
    // Taken before the command, so the 1100 ms checked at the end cover the call and the wait
    // before run() returns.
    auto started = std::chrono::steady_clock::now();
    context.services.downloads->remember(folder.path() / "Orvel-Desktop-update");
    auto answer = call("install_update", {{"path", (folder.path() / "Orvel-Desktop-update").string()}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(ran.get(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1100));
    // The broken and the good download; the refused /usr/bin/env isn't among them.
    EXPECT_EQ(installed.size(), 2u);
}

}  // namespace
}  // namespace orvel
