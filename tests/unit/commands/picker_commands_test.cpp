// The picker commands and the list of AI apps through the dispatcher, over
// stand-in dialogs and scans.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "commands/picker_commands.hpp"
#include "support/fake_program.hpp"
#include "unit/commands/command_fixture.hpp"

namespace orvel {
namespace {

using platform::FileDialog;
using Paths = std::vector<std::string>;

class PickerCommands : public test::CommandFixture {
protected:
    PickerCommands() {
        context.services.file_dialog = [this](const FileDialog& d) -> Result<Paths> {
            // Covers shown and chosen in case the dialog runs off the test's thread; the tests
            // touch both only between calls, without the lock.
            std::lock_guard held(lock);
            shown.push_back(d);
            return chosen;
        };
    }
    std::mutex lock;
    std::vector<FileDialog> shown;
    // By default the dialog succeeds with no path, which the commands must treat as an empty
    // choice and not as an error.
    Result<Paths> chosen = Paths{};
};

TEST_F(PickerCommands, AnswerThePathsOrAnEmptyChoice) {
    struct Case {
        std::string command;
        Result<Paths> chosen;
        Result<nlohmann::ordered_json> answer;
    };
    // pick_files answers an array and the other two a single string, so an empty choice is [] for
    // the first and "" for the others. Spaces at the ends of " /y " and "/work " must survive, as
    // they can be part of a file name. A dialog that fails passes its error on unchanged.
    const std::vector<Case> cases = {
        {"pick_files", Paths{"/a b/x.txt", " /y "}, nlohmann::ordered_json(Paths{"/a b/x.txt", " /y "})},
        {"pick_files", Paths{}, nlohmann::ordered_json::array()},
        {"pick_folder", Paths{"/work "}, nlohmann::ordered_json("/work ")},
        {"pick_folder", Paths{}, nlohmann::ordered_json("")},
        {"pick_picture", Paths{"/p/cat.png"}, nlohmann::ordered_json("/p/cat.png")},
        {"pick_picture", Paths{}, nlohmann::ordered_json("")},
        {"pick_picture", fail("zenity (the file dialog program) couldn't be started: No such file or directory"),
         fail("zenity (the file dialog program) couldn't be started: No such file or directory")},
    };
    for (const auto& c : cases) {
        chosen = c.chosen;
        EXPECT_EQ(call_task(c.command), c.answer) << c.command;
    }
}

TEST_F(PickerCommands, ShowTheirOwnDialogs) {
    // The order of this loop fixes which entry of shown belongs to which command below.
    for (const char* command : {"pick_files", "pick_folder", "pick_picture"}) ASSERT_TRUE(call_task(command));
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].choose, FileDialog::Choose::files);
    EXPECT_EQ(shown[0].title, "Send files");
    EXPECT_EQ(shown[1].choose, FileDialog::Choose::folder);
    EXPECT_EQ(shown[1].title, "The folder the Claude CLI works in");
    EXPECT_EQ(shown[2].choose, FileDialog::Choose::one_file);
    EXPECT_EQ(shown[2].title, "Send a picture to this chat");
    EXPECT_EQ(shown[2].filter_name, "Pictures");
    EXPECT_EQ(shown[2].extensions, (Paths{"png", "jpg", "jpeg", "gif", "webp", "bmp"}));
    EXPECT_TRUE(shown[0].extensions.empty());
}

TEST_F(PickerCommands, AppsOnThisPcOrAnEmptyListWhenTheScanFails) {
    context.services.scan_apps = [] {
        return std::vector<AiApp>{{"claude-code", "Claude Code", "/usr/bin/claude", true, "full"}};
    };
    EXPECT_EQ(call_task("ai_apps")->dump(),
              R"([{"id":"claude-code","name":"Claude Code","where_found":"/usr/bin/claude","running":true,"control":"full"}])");
    // A scan that throws still gives a successful answer with an empty list.
    context.services.scan_apps = []() -> std::vector<AiApp> { throw std::runtime_error("scan broke"); };
    EXPECT_EQ(call_task("ai_apps")->dump(), "[]");
}

// The program's own dialog and scan, with zenity, the application folders
// and the command-line programs faked around them.
class ThisPc : public test::CommandFixture {
protected:
    test::ScopedEnv display{"DISPLAY", ":0"};
    // Declared before data_home, which takes its path: members are built in this order and
    // destroyed in reverse.
    test::TempDir data;
    test::ScopedEnv data_home{"XDG_DATA_HOME", data.path().c_str()};
    // Points at no real folder, so desktop entries installed on the machine stay out of the list.
    test::ScopedEnv data_dirs{"XDG_DATA_DIRS", "/nonexistent"};
};

TEST_F(ThisPc, PickersShowZenityAndAppsComeFromThisPc) {
    // One path per line: the space in "b c.txt" must not split it, and the final newline must not
    // add an empty path.
    test::FakeProgram zenity("zenity", "/home/me/a.txt\n/home/me/b c.txt\n");
    EXPECT_EQ(call_task("pick_files")->dump(), R"(["/home/me/a.txt","/home/me/b c.txt"])");
    ASSERT_EQ(zenity.calls().size(), 1u);

    auto apps = data.path() / "applications";
    std::filesystem::create_directories(apps);
    std::ofstream(apps / "chatgpt.desktop") << "[Desktop Entry]\nType=Application\nName=ChatGPT\n";
    // An ordinary program that must be left out: the two rows expected below are chatgpt and
    // ollama.
    std::ofstream(apps / "gimp.desktop") << "[Desktop Entry]\nType=Application\nName=GIMP\n";
    // Nothing of this machine's own on the search path but the fake.
    test::ScopedEnv path("PATH", "/nonexistent");
    // Made after PATH is replaced, since replacing it later would hide this program from the scan.
    test::FakeProgram ollama("ollama", "");
    auto listed = call_task("ai_apps");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u) << listed->dump();
    // Rows are told apart by id, so the test doesn't depend on their order.
    for (const auto& row : *listed) {
        if (row["id"] == "chatgpt") {
            EXPECT_EQ(row["where_found"], "installed program");
            EXPECT_EQ(row["control"], "send");
        } else {
            EXPECT_EQ(row["id"], "ollama");
            // Only the end of the path is compared, because the fake's folder isn't known here.
            EXPECT_TRUE(row["where_found"].get<std::string>().ends_with("/ollama"));
            EXPECT_EQ(row["control"], "full");
        }
    }
}

}  // namespace
}  // namespace orvel
