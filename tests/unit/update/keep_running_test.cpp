#include <gtest/gtest.h>

#include "core/files.hpp"
#include "update/keep_running.hpp"
#include "platform/process.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

// A scheduler that keeps its one task in memory and can be told to fail.
class FakeTask : public platform::ScheduledTask {
public:
    Result<void> register_task(const std::string& exe) override {
        ++registrations;
        if (!fail_register.empty()) return fail(fail_register);
        registered_exe = exe;
        present = true;
        return {};
    }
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
    std::string fail_register;
    std::string fail_remove;
};

TEST(KeepRunning, OnAndOffStoreTheSettingAndLog) {
    test::TestState t;
    FakeTask task;
    ASSERT_TRUE(set_keep_running_task(*t.state, true, task));
    ASSERT_TRUE(set_keep_running_task(*t.state, true, task));  // replaces, no error
    EXPECT_EQ(task.registrations, 2);
    EXPECT_EQ(task.registered_exe, platform::current_executable().string());
    EXPECT_TRUE(t.state->settings().snapshot().keep_running);
    ASSERT_TRUE(set_keep_running_task(*t.state, false, task));
    ASSERT_TRUE(set_keep_running_task(*t.state, false, task));  // nothing to remove: still fine
    EXPECT_FALSE(t.state->settings().snapshot().keep_running);
    EXPECT_EQ(t.lines("info"), (std::vector<std::string>{
                                   "Orvel will start with Windows and put itself back if it stops",
                                   "Orvel will start with Windows and put itself back if it stops",
                                   "Orvel will no longer restart itself",
                                   "Orvel will no longer restart itself"}));
    // The setting reached the file.
    auto saved = read_file(t.dir.path() / "settings.json");
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->find("\"keep_running\": false"), std::string::npos);
}

TEST(KeepRunning, FailuresKeepTheSettingAndSayWhy) {
    test::TestState t;
    FakeTask task;
    task.fail_register = "Access is denied.";
    auto r = set_keep_running_task(*t.state, true, task);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Access is denied.");
    EXPECT_TRUE(t.state->settings().snapshot().keep_running);
    EXPECT_TRUE(t.lines("info").empty());

    // A removal that fails while the task is still there is not reported as done.
    task.fail_register.clear();
    ASSERT_TRUE(set_keep_running_task(*t.state, true, task));
    task.fail_remove = "Access is denied.";
    ASSERT_TRUE(set_keep_running_task(*t.state, false, task));
    EXPECT_EQ(t.lines("err"),
              std::vector<std::string>{"Couldn't stop Orvel from restarting itself: Access is denied."});
    EXPECT_EQ(t.lines("info").size(), 1u);
}

TEST(KeepRunning, StartUpRepair) {
    Settings on;
    on.keep_running = true;
    {
        test::TestState t(on);
        FakeTask task;
        keep_running_fix(*t.state, task);
        EXPECT_TRUE(task.present);
        EXPECT_EQ(t.lines("info"), (std::vector<std::string>{
                                       "Orvel will start with Windows and put itself back if it stops",
                                       "Put back the setting that keeps Orvel running"}));
        // With the task there it does nothing at all.
        keep_running_fix(*t.state, task);
        EXPECT_EQ(task.registrations, 1);
        EXPECT_EQ(t.lines("info").size(), 2u);
    }
    {
        test::TestState t(on);
        FakeTask task;
        task.fail_register = "no scheduler";
        keep_running_fix(*t.state, task);
        EXPECT_EQ(t.lines("err"), std::vector<std::string>{"Couldn't set Orvel to restart itself: no scheduler"});
    }
    {
        test::TestState t;  // setting off: nothing happens
        FakeTask task;
        keep_running_fix(*t.state, task);
        EXPECT_EQ(task.registrations, 0);
        EXPECT_TRUE(t.state->log().entries().empty());
    }
}

}  // namespace
}  // namespace orvel
