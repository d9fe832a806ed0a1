/*
 * Exercises the switch that keeps the program running and its start-up repair, with an in-memory
 * task in place of the system's scheduler. The tests hand a TestState's settings and log, plus a
 * FakeTask, to set_keep_running_task or keep_running_fix, then check that the task, the settings
 * snapshot, settings.json and the log agree. Failures come in two ways: through the fake's error
 * texts, and through a file size limit that makes the save fail. A separate table checks how
 * system error texts turn into plain words.
 */
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "update/keep_running.hpp"
#include "platform/process.hpp"
#include "support/file_size_limit.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

// A scheduler that keeps its one task in memory and can be told to fail.
class FakeTask : public platform::ScheduledTask {
public:
    // The count goes up before the failure check, so registrations counts attempts, not successes.
    // A failed attempt leaves registered_exe and present as they were.
    Result<void> register_task(const std::string& exe) override {
        ++registrations;
        if (!fail_register.empty()) return fail(fail_register);
        registered_exe = exe;
        present = true;
        return {};
    }
    // The told failure wins over the check for a missing task. With no task there the fake still
    // answers an error, so switching off twice proves that set_keep_running_task accepts a removal
    // that finds nothing.
    Result<void> remove() override {
        if (!fail_remove.empty()) return fail(fail_remove);
        if (!present) return fail("The system cannot find the file specified.");
        present = false;
        return {};
    }
    bool exists() override { return present; }

    bool present = false;
    int registrations = 0;
    std::string registered_exe;
    // Empty means the call succeeds. Any other text is returned as the error and stays in force
    // until a test clears it; fail_remove works the same way.
    std::string fail_register;
    std::string fail_remove;
};

TEST(KeepRunning, OnAndOffStoreTheSettingAndLog) {
    test::TestState t;
    FakeTask task;
    ASSERT_TRUE(set_keep_running_task(t.state->settings(), t.state->log(), true, task));
    ASSERT_TRUE(set_keep_running_task(t.state->settings(), t.state->log(), true, task));  // replaces, no error
    // Switching on while already on registers again instead of skipping, so the second call brings
    // the count to 2.
    EXPECT_EQ(task.registrations, 2);
    EXPECT_EQ(task.registered_exe, platform::current_executable().string());
    EXPECT_TRUE(t.state->settings().snapshot().keep_running);
    ASSERT_TRUE(set_keep_running_task(t.state->settings(), t.state->log(), false, task));
    // Nothing to remove: still fine.
    ASSERT_TRUE(set_keep_running_task(t.state->settings(), t.state->log(), false, task));
    EXPECT_FALSE(t.state->settings().snapshot().keep_running);
    // Each accepted switch writes its line, even a repeat that changes nothing, so four calls give
    // four lines in call order.
    EXPECT_EQ(t.lines("info"), (std::vector<std::string>{
                                   "Orvel will start with Windows and put itself back if it stops",
                                   "Orvel will start with Windows and put itself back if it stops",
                                   "Orvel will no longer restart itself",
                                   "Orvel will no longer restart itself"}));
    // The setting reached the file.
    auto saved = read_file(t.dir.path() / "settings.json");
    ASSERT_TRUE(saved);
    // This matches the file's exact text, including the space after the colon, so a change in how
    // the JSON is laid out fails here even if the value is right.
    EXPECT_NE(saved->find("\"keep_running\": false"), std::string::npos);
}

TEST(KeepRunning, TheSettingFollowsWhatHappenedToTheTask) {
    test::TestState t;
    FakeTask task;
    // A registration that fails leaves the setting off and says why in plain words.
    task.fail_register = "Failed to connect to bus: No medium found";
    auto r = set_keep_running_task(t.state->settings(), t.state->log(), true, task);
    ASSERT_FALSE(r);
    // The caller gets the plain words, while the err line checked below keeps the system's own
    // text for whoever needs the cause.
    EXPECT_EQ(r.error(), "Couldn't keep Orvel running: this desktop session's service manager can't be reached.");
    EXPECT_FALSE(t.state->settings().snapshot().keep_running);
    EXPECT_EQ(t.lines("err"),
              std::vector<std::string>{"Couldn't set Orvel to restart itself: Failed to connect to bus: No medium found"});
    EXPECT_TRUE(t.lines("info").empty());
    auto saved = read_file(t.dir.path() / "settings.json");
    // Having no file passes too: what counts is that nothing on disk says the setting is on.
    EXPECT_TRUE(!saved || saved->find("\"keep_running\": true") == std::string::npos);

    // A removal that fails while the task is still there is a failure, and the setting stays on.
    task.fail_register.clear();
    // The task and the setting must really be on first, or the failing removal below would have
    // nothing to leave in place.
    ASSERT_TRUE(set_keep_running_task(t.state->settings(), t.state->log(), true, task));
    task.fail_remove = "Access is denied.";
    auto off = set_keep_running_task(t.state->settings(), t.state->log(), false, task);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), "Couldn't stop Orvel from restarting itself: the system didn't allow it.");
    EXPECT_TRUE(t.state->settings().snapshot().keep_running);
    // The log still holds the failed registration from the first part of the test, so the newest
    // line is the one to look at.
    EXPECT_EQ(t.lines("err").back(), "Couldn't stop Orvel from restarting itself: Access is denied.");
    // The one info line is from the switch that worked; the two refused ones added none.
    EXPECT_EQ(t.lines("info").size(), 1u);

    // Once it goes, the setting goes off.
    task.fail_remove.clear();
    ASSERT_TRUE(set_keep_running_task(t.state->settings(), t.state->log(), false, task));
    EXPECT_FALSE(t.state->settings().snapshot().keep_running);
}

// A switch whose setting can't be saved changes nothing the person sees: the
// task goes back to how it was with the setting, and the answer says why.
TEST(KeepRunning, ASwitchThatCantBeSavedLeavesTaskAndSettingAsTheyWere) {
    test::TestState t;
    FakeTask task;
    // Puts a settings.json on disk before anything fails, so the comparisons below have real
    // content to compare.
    ASSERT_TRUE(t.state->settings().save());
    // The limit lasts for one call: the switch runs while it is in force, and it ends when the
    // lambda returns. The reads and the unlimited switch further down therefore work normally.
    auto on_a_full_disk = [&](bool on) {
        test::FileSizeLimit full(16);
        return set_keep_running_task(t.state->settings(), t.state->log(), on, task);
    };
    const auto file_before = read_file(t.dir.path() / "settings.json");
    auto on = on_a_full_disk(true);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error(), "Couldn't keep Orvel running: its settings couldn't be saved. Make room on the disk and "
                          "try again.");
    EXPECT_FALSE(task.present);
    EXPECT_FALSE(t.state->settings().snapshot().keep_running);
    // Comparing the whole content also catches a file that was cut short or half written by the
    // refused save.
    EXPECT_EQ(read_file(t.dir.path() / "settings.json"), file_before);
    EXPECT_TRUE(t.lines("info").empty());

    // This switch runs without the limit and succeeds, which sets up the opposite case: a failed
    // switch-off has to bring back a task that was there.
    ASSERT_TRUE(set_keep_running_task(t.state->settings(), t.state->log(), true, task));
    const auto file_on = read_file(t.dir.path() / "settings.json");
    auto off = on_a_full_disk(false);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), "Couldn't stop Orvel from restarting itself: its settings couldn't be saved. Make room on "
                           "the disk and try again.");
    EXPECT_TRUE(task.present);
    EXPECT_TRUE(t.state->settings().snapshot().keep_running);
    EXPECT_EQ(read_file(t.dir.path() / "settings.json"), file_on);
    EXPECT_EQ(t.lines("info").size(), 1u);

    // Switched on again while it is on, the task it stands for stays.
    EXPECT_FALSE(on_a_full_disk(true));
    // An undo that simply removed the task would fail here. What has to come back is the state
    // before the call, and that was on.
    EXPECT_TRUE(task.present);
    EXPECT_TRUE(t.state->settings().snapshot().keep_running);
}

TEST(KeepRunning, SystemFailuresInPlainWords) {
    // The words are a fragment without a capital or full stop, because they go into a longer
    // sentence: "Couldn't keep Orvel running: " + words + ".".
    struct Case {
        std::string system_text;
        std::string words;
    } cases[] = {
        {"Failed to connect to bus: No medium found", "this desktop session's service manager can't be reached"},
        {"Failed to connect to bus: $DBUS_SESSION_BUS_ADDRESS and $XDG_RUNTIME_DIR not defined",
         "this desktop session's service manager can't be reached"},
        {"couldn't run systemctl: No such file or directory", "this system has no service manager that Orvel can use"},
        {"Access is denied.", "the system didn't allow it"},
        {"Permission denied", "the system didn't allow it"},
        {"No space left on device", "the disk is full"},
        {"systemctl didn't answer in time (60 s)", "the system didn't answer in time"},
        {"Unit file T.timer is masked.", "the system refused it (the activity log has its reason)"},
    };
    // The last row matches none of the known causes and gets the general answer, which sends the
    // reader to the log. The streamed text names the row that failed.
    for (const auto& c : cases) EXPECT_EQ(task_failure_words(c.system_text), c.words) << c.system_text;
}

TEST(KeepRunning, StartUpRepair) {
    // Starting with the setting on and a fake that holds no task gives the mismatch that the
    // repair looks for.
    Settings on;
    on.keep_running = true;
    {
        test::TestState t(on);
        FakeTask task;
        keep_running_fix(t.state->settings(), t.state->log(), task);
        EXPECT_TRUE(task.present);
        // A repair logs the same line as a switch by hand, followed by one of its own.
        EXPECT_EQ(t.lines("info"), (std::vector<std::string>{
                                       "Orvel will start with Windows and put itself back if it stops",
                                       "Put back the setting that keeps Orvel running"}));
        // With the task there it does nothing at all.
        keep_running_fix(t.state->settings(), t.state->log(), task);
        // The second call finds the task through exists(), so the count stays at 1 and no line is
        // added.
        EXPECT_EQ(task.registrations, 1);
        EXPECT_EQ(t.lines("info").size(), 2u);
    }
    {
        test::TestState t(on);
        FakeTask task;
        task.fail_register = "no scheduler";
        keep_running_fix(t.state->settings(), t.state->log(), task);
        EXPECT_EQ(t.lines("err"), std::vector<std::string>{"Couldn't set Orvel to restart itself: no scheduler"});
        // The person's choice stands; the next start tries again.
        EXPECT_TRUE(t.state->settings().snapshot().keep_running);
    }
    {
        test::TestState t;  // setting off: nothing happens
        FakeTask task;
        keep_running_fix(t.state->settings(), t.state->log(), task);
        EXPECT_EQ(task.registrations, 0);
        // Looks at the entries of every level, so a stray error or warning would show as well as
        // an info line.
        EXPECT_TRUE(t.state->log().entries().empty());
    }
}

}  // namespace
}  // namespace orvel
