/*
 * Checks the systemd side of the scheduled task against a fake systemctl and a temporary folder
 * for its units. The first test reads the unit files back and compares the recorded calls with the
 * exact list expected. The others let systemctl fail and look at what is left: a failed
 * registration leaves no units, a failed removal leaves them in place. exists() goes by the
 * manager's answer where there is one and by the folder otherwise.
 */
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "platform/linux/systemd_task.hpp"
#include "support/fake_program.hpp"

namespace orvel::platform {
namespace {

TEST(SystemdTask, WritesUnitsAndDrivesSystemctl) {
    test::TempDir units;
    test::FakeProgram systemctl("systemctl", "enabled\n");
    auto task = systemd_scheduled_task("OrvelDesktopKeepRunning", units.path());
    // A space, double quotes and a percent sign all mean something to systemd in ExecStart, so the
    // file must hold the path in quotes, with a backslash before each inner quote and 100%% for
    // 100%.
    ASSERT_TRUE(task->register_task("/opt/Orvel \"Desk\"/100%/orvel-desktop"));
    EXPECT_EQ(*read_file(units.path() / "OrvelDesktopKeepRunning.service"),
              "[Unit]\nDescription=Keeps Orvel Desktop running\n"
              // Started with the desktop session, never before it: a copy
              // without window or tray would swallow every later start.
              "After=graphical-session.target\nPartOf=graphical-session.target\n"
              "Requisite=graphical-session.target\n\n[Service]\nType=exec\n"
              "ExecStart=\"/opt/Orvel \\\"Desk\\\"/100%%/orvel-desktop\" --minimized\n"
              "TimeoutStartSec=infinity\n\n[Install]\nWantedBy=graphical-session.target\n");
    EXPECT_EQ(*read_file(units.path() / "OrvelDesktopKeepRunning.timer"),
              "[Unit]\nDescription=Starts Orvel Desktop at log-on and puts it back if it stops\n\n"
              "[Timer]\nOnActiveSec=1min\nOnUnitActiveSec=5min\n"
              "Unit=OrvelDesktopKeepRunning.service\n\n[Install]\nWantedBy=timers.target\n");
    EXPECT_TRUE(task->exists());
    ASSERT_TRUE(task->remove());
    EXPECT_FALSE(std::filesystem::exists(units.path() / "OrvelDesktopKeepRunning.timer"));
    using V = std::vector<std::string>;
    // Three calls come from register_task, one from exists() and three from remove(), so moving a
    // call on the task above changes this list. The first reload has to precede enable, or the
    // manager would not know the new units yet.
    std::vector<V> expected = {
        V{"--user", "daemon-reload"},
        V{"--user", "enable", "OrvelDesktopKeepRunning.timer", "OrvelDesktopKeepRunning.service"},
        V{"--user", "restart", "OrvelDesktopKeepRunning.timer"},
        V{"--user", "is-enabled", "OrvelDesktopKeepRunning.timer"},
        V{"--user", "disable", "--now", "OrvelDesktopKeepRunning.timer"},
        V{"--user", "disable", "OrvelDesktopKeepRunning.service"},
        V{"--user", "daemon-reload"},
    };
    EXPECT_EQ(systemctl.calls(), expected);
}

TEST(SystemdTask, NoUserSessionFailsWithTheSystemsText) {
    test::TempDir units;
    test::FakeProgram systemctl("systemctl", "", 1, "Failed to connect to bus: No medium found\n");
    auto task = systemd_scheduled_task("T", units.path());
    auto r = task->register_task("/usr/bin/orvel-desktop");
    ASSERT_FALSE(r);
    // The reason is taken from stderr, without the line feed that ended it.
    EXPECT_EQ(r.error(), "Failed to connect to bus: No medium found");
    // The failed registration left no units behind.
    EXPECT_TRUE(std::filesystem::is_empty(units.path()));
    EXPECT_FALSE(task->exists());
    // Nothing registered: removing asks nobody and succeeds.
    auto asked = systemctl.calls().size();
    EXPECT_TRUE(task->remove());
    EXPECT_EQ(systemctl.calls().size(), asked);
}

TEST(SystemdTask, ARemovalThatFailsKeepsTheTaskShown) {
    test::TempDir units;
    auto task = systemd_scheduled_task("T", units.path());
    {
        // This systemctl serves the registration only; the units it leads to stay in the folder
        // for the cases below.
        test::FakeProgram systemctl("systemctl", "enabled\n");
        ASSERT_TRUE(task->register_task("/usr/bin/orvel-desktop"));
    }
    struct Case {
        std::string name;
        std::string out, err;
        int code;
        std::string error;
    };
    // Text on stderr becomes the error as it is. With none, the error is made of the command and
    // its status, here 3.
    const Case cases[] = {
        {"no session bus", "", "Failed to connect to bus: No medium found\n", 1,
         "Failed to connect to bus: No medium found"},
        {"a failure without a text", "", "", 3, "systemctl disable --now T.timer ended with status 3"},
    };
    for (const auto& c : cases) {
        test::FakeProgram systemctl("systemctl", c.out, c.code, c.err);
        auto removed = task->remove();
        ASSERT_FALSE(removed) << c.name;
        EXPECT_EQ(removed.error(), c.error) << c.name;
        // The first disable failed, so the removal must stop before it deletes files. That also
        // lets the next case start from the same units.
        EXPECT_TRUE(std::filesystem::exists(units.path() / "T.timer")) << c.name;
        // The manager can't be asked: the units in their folder say it is there.
        EXPECT_TRUE(task->exists()) << c.name;
    }
    // The manager answers "disabled": not there, whatever the folder holds.
    test::FakeProgram disabled("systemctl", "disabled\n", 1);
    // T.timer still lies in the folder. systemctl is-enabled ends with status 1 for a disabled
    // unit too, so the word on stdout has to tell this from a manager out of reach.
    EXPECT_FALSE(task->exists());
}

}  // namespace
}  // namespace orvel::platform
