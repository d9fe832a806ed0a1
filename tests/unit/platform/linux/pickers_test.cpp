// The file dialogs through a fake zenity first on PATH: what it is asked to
// show, and how its output becomes the chosen paths.

#include <gtest/gtest.h>

#include "platform/pickers.hpp"
#include "support/fake_program.hpp"
#include "support/temp_dir.hpp"

namespace orvel::platform {
namespace {

using Paths = std::vector<std::string>;

// No filter name and no patterns here, so no filter argument is expected for these two dialogs;
// only the picture dialog has one.
const FileDialog k_files{FileDialog::Choose::files, "Send files", {}, {}};
const FileDialog k_folder{FileDialog::Choose::folder, "The folder the Claude CLI works in", {}, {}};
const FileDialog k_picture{FileDialog::Choose::one_file, "Send a picture to this chat", "Pictures", {"png", "jpg"}};

class Pickers : public ::testing::Test {
protected:
    // One display variable is set so that the dialogs may open, and the other is cleared so that
    // the desktop running the tests has no influence.
    test::ScopedEnv display{"DISPLAY", ":0"};
    test::ScopedEnv wayland{"WAYLAND_DISPLAY", nullptr};
};

TEST_F(Pickers, ReadTheChoiceFromZenitysOutput) {
    struct Case {
        const char* what;
        FileDialog dialog;
        std::string out;
        int exit_code;
        Paths chosen;
    };
    // Output is split at line feeds and nothing else is trimmed, because a file name may begin or
    // end with a blank. A non-zero exit without output counts as no choice, not as an error, be it
    // 1 or 255. The lone byte e9 isn't valid UTF-8 and turns into the replacement character, the
    // three bytes ef bf bd.
    const std::vector<Case> cases = {
        {"three files in order", k_files, "/a/x.txt\n/b/y z.txt\n/c/w\n", 0, {"/a/x.txt", "/b/y z.txt", "/c/w"}},
        {"blanks at the ends stay", k_files, " /lead.txt\n/trail.txt \n", 0, {" /lead.txt", "/trail.txt "}},
        {"empty lines dropped", k_files, "\n/a\n\n", 0, {"/a"}},
        {"files cancelled", k_files, "", 1, {}},
        {"a folder", k_folder, "/home/me/work dir \n", 0, {"/home/me/work dir "}},
        {"folder cancelled", k_folder, "", 1, {}},
        {"a picture", k_picture, "/p/cat.png\n", 0, {"/p/cat.png"}},
        {"no final line feed", k_picture, "/p/cat.png", 0, {"/p/cat.png"}},
        {"zenity failed", k_picture, "", 255, {}},
        {"bytes that aren't UTF-8", k_folder, "/h/caf\xe9\n", 0, {"/h/caf\xef\xbf\xbd"}},
    };
    for (const auto& c : cases) {
        // A new fake for each case, so the call count covers that case alone. The warning text
        // must not turn up among the chosen paths.
        test::FakeProgram zenity("zenity", c.out, c.exit_code, "Gtk-WARNING: noise\n");
        auto chosen = show_file_dialog(c.dialog);
        ASSERT_TRUE(chosen) << c.what << ": " << chosen.error();
        EXPECT_EQ(*chosen, c.chosen) << c.what;
        ASSERT_EQ(zenity.calls().size(), 1u) << c.what;
    }
}

// Each picture extension is expected in lower and upper case, since such patterns tell the cases
// apart and a camera's CAT.JPG would otherwise be left out.
TEST_F(Pickers, AskForTheRightDialog) {
    struct Case {
        FileDialog dialog;
        Paths args;
    };
    // The multiple-file separator is a line feed, which the fake logs as a line break.
    const std::vector<Case> cases = {
        {k_files, {"--file-selection", "--title=Send files", "--multiple", "--separator=", ""}},
        {k_folder, {"--file-selection", "--title=The folder the Claude CLI works in", "--directory"}},
        {k_picture,
         {"--file-selection", "--title=Send a picture to this chat", "--file-filter=Pictures | *.png *.PNG *.jpg *.JPG"}},
    };
    for (const auto& c : cases) {
        test::FakeProgram zenity("zenity", "");
        ASSERT_TRUE(show_file_dialog(c.dialog));
        ASSERT_EQ(zenity.calls().size(), 1u);
        // The whole argument list is compared, so an extra option or another order fails too.
        EXPECT_EQ(zenity.calls()[0], c.args) << c.dialog.title;
    }
}

TEST_F(Pickers, WithoutADisplayNothingIsShown) {
    test::FakeProgram zenity("zenity", "/should/not/show\n");
    // The fixture has already cleared WAYLAND_DISPLAY, so no display is left. The caller sees the
    // same as after a cancel: success with no paths. The fake would print a path if it were
    // started.
    test::ScopedEnv no_display("DISPLAY", nullptr);
    for (const auto& dialog : {k_files, k_folder, k_picture}) {
        auto chosen = show_file_dialog(dialog);
        ASSERT_TRUE(chosen);
        EXPECT_TRUE(chosen->empty());
    }
    EXPECT_TRUE(zenity.calls().empty());
    // Either display variable is enough, and the fake's path now comes through.
    test::ScopedEnv wayland_only("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(*show_file_dialog(k_folder), Paths{"/should/not/show"});
}

TEST_F(Pickers, AMissingZenityIsAnError) {
    test::TempDir empty;
    // PATH holds just an empty folder, while the display is still set, so the missing program is
    // what stops the dialog. Unlike a cancel, this has to reach the user, and the message names
    // what to install.
    test::ScopedEnv path("PATH", empty.path().c_str());
    auto chosen = show_file_dialog(k_files);
    ASSERT_FALSE(chosen);
    EXPECT_NE(chosen.error().find("zenity"), std::string::npos) << chosen.error();
}

}  // namespace
}  // namespace orvel::platform
