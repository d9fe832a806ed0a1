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
    EXPECT_EQ(r.error(), "Failed to connect to bus: No medium found");
    EXPECT_FALSE(task->exists());
}

}  // namespace
}  // namespace orvel::platform
