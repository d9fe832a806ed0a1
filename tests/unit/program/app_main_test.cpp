/*
 * Checks the program's start-up helpers: argument switches, the left-over file's name, the
 * declared window, and what a later launch or a close request does to that window. The window
 * tests pass a FakeShell to the real functions and then compare the list of operations it
 * recorded, so both the choice of calls and their order count. Command replies go through the base
 * class's dispatch_command instead, and the last test runs a real HeadlessShell on a second thread
 * until exit is called.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "shell/app_config.hpp"
#include "program/app_main.hpp"
#include "shell/headless/headless_shell.hpp"

namespace orvel {
namespace {

// Records the window operations it is asked for, in order.
class FakeShell final : public Shell {
public:
    // The default parts carry the real configuration, so the "main" window is declared;
    // show_main_window does nothing for a shell that lacks it.
    explicit FakeShell(ShellParts parts = {app_context()}) : Shell(std::move(parts)) {}

    void unminimize(std::string_view label) override { m_ops.push_back("unminimize " + std::string(label)); }
    void show(std::string_view label) override { m_ops.push_back("show " + std::string(label)); }
    void hide(std::string_view label) override { m_ops.push_back("hide " + std::string(label)); }
    void focus(std::string_view label) override { m_ops.push_back("focus " + std::string(label)); }
    Result<void> add_tray(TrayIcon) override { return {}; }
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
    void exit(int) override {}
    int run() override { return 0; }
    bool has_display() const override { return true; }

    // Goes through the base class's dispatch, with empty arguments, so a test sees the replies
    // after the shell has filtered them.
    void command(const std::string& name, CommandReply reply) { dispatch_command(name, {}, std::move(reply)); }
    const std::vector<std::string>& ops() const { return m_ops; }

private:
    std::vector<std::string> m_ops;
};

TEST(AppMain, SwitchesMatchOnlyWholeArgumentsExactly) {
    struct Case {
        std::vector<std::string> args;
        bool minimized;
    };
    const Case cases[] = {
        {{"--minimized"}, true},
        {{"--after-update", "--minimized"}, true},
        {{"C:\\x", "--minimized", "extra"}, true},
        {{}, false},
        {{"--minimized=1"}, false},
        {{"--minimizedx"}, false},
        {{"--MINIMIZED"}, false},
        {{"-minimized"}, false},
        {{" --minimized"}, false},
        {{"--minimized "}, false},
        {{"x--minimized"}, false},
    };
    for (const auto& c : cases) {
        std::string joined;
        // The brackets make a stray space visible in a failure message, as in "[--minimized ]".
        for (const auto& a : c.args) joined += "[" + a + "]";
        EXPECT_EQ(has_switch(c.args, k_minimized_switch), c.minimized) << joined;
    }
    EXPECT_TRUE(has_switch({"--after-update"}, k_after_update_switch));
    EXPECT_FALSE(has_switch({"--after-updates"}, k_after_update_switch));
    // The test binary itself was started without either switch.
    EXPECT_FALSE(started_minimized());
}

TEST(AppMain, LeftoverExecutableReplacesTheLastExtension) {
    // Just the last extension of the file name is replaced: "app.tar.gz" loses ".gz" and becomes
    // "app.tar.old.exe". A dot in a folder name doesn't count, so "/opt/orvel.d/orvel" simply
    // gains the ending.
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/orvel/orvel-desktop.exe", "/opt/orvel/orvel-desktop.old.exe"},
        {"/opt/orvel/orvel-desktop", "/opt/orvel/orvel-desktop.old.exe"},
        {"/opt/orvel.d/orvel", "/opt/orvel.d/orvel.old.exe"},
        {"/opt/orvel/app.tar.gz", "/opt/orvel/app.tar.old.exe"},
        {"/opt/orvel/app.old.exe", "/opt/orvel/app.old.old.exe"},
    };
    for (const auto& [exe, leftover] : cases) EXPECT_EQ(leftover_executable_path(exe), leftover) << exe;
}

TEST(AppMain, ShowMainWindowUnminimizesShowsAndFocusesInThatOrder) {
    FakeShell shell;
    show_main_window(shell);
    EXPECT_EQ(shell.ops(), (std::vector<std::string>{"unminimize main", "show main", "focus main"}));

    // A second launch brings the window up even when it was started with --minimized: its
    // arguments and folder change nothing in the recorded operations.
    FakeShell launched;
    on_second_launch(launched, {"--minimized", "ignored"}, "/somewhere");
    EXPECT_EQ(launched.ops(), shell.ops());
}

TEST(AppMain, ShowMainWindowDoesNothingWithoutThatWindow) {
    ShellParts parts;
    parts.context = app_context();
    parts.context.windows.clear();
    FakeShell shell(parts);
    show_main_window(shell);
    EXPECT_TRUE(shell.ops().empty());
}

TEST(AppMain, CloseRequestOnlyHidesOtherEventsAreLeftAlone) {
    FakeShell shell;
    WindowEvent close;
    close.kind = WindowEvent::Kind::close_requested;
    hide_on_close(shell, "main", close);
    EXPECT_TRUE(close.prevent_close);
    EXPECT_EQ(shell.ops(), std::vector<std::string>{"hide main"});

    FakeShell other_shell;
    // Left with its default kind, which must not count as a close request.
    WindowEvent other;
    hide_on_close(other_shell, "main", other);
    EXPECT_FALSE(other.prevent_close);
    EXPECT_TRUE(other_shell.ops().empty());
}

TEST(AppMain, ShellAnswersACommandOnceEvenWhenTheHandlerRepliesTwiceOrThrows) {
    ShellParts parts;
    parts.context = app_context();
    // For "twice" the first reply, 1, is passed on and the 2 is dropped. For "throws" the
    // exception is turned into an error reply that keeps the text "boom", so the caller still gets
    // an answer.
    parts.on_command = [](Shell&, const std::string& name, const nlohmann::json&, CommandReply reply) {
        if (name == "throws") throw std::runtime_error("boom");
        reply(nlohmann::json(1));
        reply(nlohmann::json(2));
    };
    FakeShell shell(parts);
    std::vector<Result<nlohmann::json>> answers;
    shell.command("twice", [&](Result<nlohmann::json> r) { answers.push_back(r); });
    shell.command("throws", [&](Result<nlohmann::json> r) { answers.push_back(r); });
    // One answer for each command. A passed-on second reply would make three, and a lost exception
    // would leave one.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(*answers[0], nlohmann::json(1));
    ASSERT_FALSE(answers[1]);
    EXPECT_NE(answers[1].error().find("boom"), std::string::npos);
}

TEST(AppMain, ConfigurationDeclaresTheHiddenMainWindow) {
    auto c = app_context();
    EXPECT_EQ(c.product_name, "Orvel Desktop");
    EXPECT_EQ(c.version, "0.6.45");
    EXPECT_EQ(c.identifier, "com.quarn.orvel.desktop");
    EXPECT_EQ(c.short_name, "orvel-desktop");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Orvel Desktop");
    EXPECT_EQ(w.page, "/index.html");
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(960, 760));
    EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(420, 500));
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.dark_theme);
    EXPECT_EQ(std::make_tuple(w.background.red, w.background.green, w.background.blue, w.background.alpha),
              std::make_tuple(0, 0, 0, 255));
    EXPECT_TRUE(w.file_drop);
    EXPECT_FALSE(w.zoom_hotkeys);
    EXPECT_FALSE(w.private_storage);
    // The page named by the window has to be among the UI files built into the configuration, or
    // the window would have nothing to load.
    EXPECT_NE(find_ui_file(c.ui_files, w.page), nullptr);
}

TEST(AppMain, FileDropPositionIsInPhysicalPixels) {
    // Both coordinates are multiplied by the scale: 100 * 1.5 = 150 and 40.5 * 1.5 = 60.75. The
    // paths go through unchanged, spaces included.
    auto payload = file_drop_payload({"/home/a/one.txt", "/home/a/two words.pdf"}, 100, 40.5, 1.5);
    EXPECT_EQ(payload, nlohmann::json::parse(R"({"paths":["/home/a/one.txt","/home/a/two words.pdf"],
                                                 "position":{"x":150.0,"y":60.75}})"));
}

TEST(HeadlessShell, RunsSetupThenWaitsForExitAndGivesItsCode) {
    ShellParts parts;
    parts.context = app_context();
    // Carries the shell's address out of the setup call. A promise can be set once, so a second
    // setup call would throw.
    std::promise<Shell*> set_up;
    parts.setup = [&](Shell& shell) -> Result<void> {
        set_up.set_value(&shell);
        return {};
    };
    HeadlessShell shell(parts);
    EXPECT_FALSE(shell.has_display());
    // run blocks until exit, so it needs a thread of its own. The future is declared after the
    // shell and so destroyed before it, which joins that thread while the shell still exists.
    auto code = std::async(std::launch::async, [&] { return shell.run(); });
    auto ran = set_up.get_future();
    // Exit must come after setup has begun. It may still arrive before run starts to wait, since
    // the promise is set inside setup, and the code 3 must not be lost then.
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(ran.get(), &shell);
    // Exit from another thread, as the tray or the updater would.
    std::thread([&] { shell.exit(3); }).join();
    ASSERT_EQ(code.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(code.get(), 3);
}

}  // namespace
}  // namespace orvel
