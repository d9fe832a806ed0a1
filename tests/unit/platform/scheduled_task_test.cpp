/*
 * Runs the PowerShell and the systemd form of the scheduled task against fake programs that record
 * their arguments and give a set answer. For PowerShell the tests compare the scripts word for
 * word, then how the answer, the exit status and the error text turn into results. For systemd
 * they compare the unit files and the order of the systemctl calls. An exists() that can't get an
 * answer comes out as false in the cases here.
 */
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "platform/scheduled_task.hpp"
#include "support/fake_program.hpp"

namespace orvel::platform {
namespace {

TEST(PowerShellTask, ScriptsQuoteThePathSafely) {
    test::FakeProgram ps("powershell", "ok\n");
    auto task = powershell_scheduled_task("OrvelDesktopKeepRunning");
    // The apostrophe in the path would end a single-quoted PowerShell string, so the script must
    // double it.
    ASSERT_TRUE(task->register_task("C:\\Users\\O'Brien\\Orvel Desktop.exe"));
    auto calls = ps.calls();
    // The whole registration is one run, with the script as a single argument after the three
    // switches. Splitting it over several runs would lose variables such as $me and $a in between.
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 4u);
    EXPECT_EQ(calls[0][0], "-NoProfile");
    EXPECT_EQ(calls[0][1], "-NonInteractive");
    EXPECT_EQ(calls[0][2], "-Command");
    // Inside single quotes PowerShell expands nothing, and two quotes stand for one, so O''Brien
    // reads as O'Brien; $me needs double quotes to take in the environment. With 'Stop' a failing
    // cmdlet ends the script before it can print 'ok'. IgnoreNew keeps the trigger that repeats
    // each 5 minutes from starting a second instance beside a running one, a time limit of 0 lets
    // the task run on without end, and -Force replaces a task of the same name.
    EXPECT_EQ(calls[0][3],
              "$ErrorActionPreference = 'Stop'; $me = \"$env:USERDOMAIN\\$env:USERNAME\"; "
              "$a = New-ScheduledTaskAction -Execute 'C:\\Users\\O''Brien\\Orvel Desktop.exe' "
              "-Argument '--minimized'; $t1 = New-ScheduledTaskTrigger -AtLogOn -User $me; "
              "$t2 = New-ScheduledTaskTrigger -Once -At (Get-Date).AddMinutes(1) -RepetitionInterval "
              "(New-TimeSpan -Minutes 5); $s = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries "
              "-DontStopIfGoingOnBatteries -StartWhenAvailable -MultipleInstances IgnoreNew "
              "-ExecutionTimeLimit 0; $p = New-ScheduledTaskPrincipal -UserId $me -LogonType Interactive "
              "-RunLevel Limited; Register-ScheduledTask -TaskName 'OrvelDesktopKeepRunning' -Action $a "
              "-Trigger $t1,$t2 -Settings $s -Principal $p -Force | Out-Null; 'ok'");
    // A path that tries to close the string stays one literal.
    EXPECT_NE(registration_script("x'; Remove-Item C:\\ -Recurse; '", "T").find("'x''; Remove-Item"),
              std::string::npos);
    // Unregistering asks for confirmation by default, which a run with -NonInteractive could not
    // give.
    EXPECT_EQ(removal_script("OrvelDesktopKeepRunning"),
              "Unregister-ScheduledTask -TaskName 'OrvelDesktopKeepRunning' -Confirm:$false");
    // SilentlyContinue turns a missing task into an empty result, so the script prints 'no'
    // instead of an error.
    EXPECT_EQ(exists_script("OrvelDesktopKeepRunning"),
              "if (Get-ScheduledTask -TaskName 'OrvelDesktopKeepRunning' -ErrorAction SilentlyContinue) "
              "{ 'yes' } else { 'no' }");
}

TEST(PowerShellTask, AnswersAreTrimmedAndFailuresCarryTheErrorText) {
    // Blanks and line ends around the answer are dropped, then it must equal "yes" exactly: "yes.
    // " is trimmed to "yes." and counts as no, as does "YES".
    const std::pair<std::string, bool> answers[] = {
        {"yes", true}, {"  \r\nyes \r\n", true}, {"YES", false}, {"yes. ", false}, {"no", false}};
    for (const auto& [text, expected] : answers) {
        test::FakeProgram ps("powershell", text);
        EXPECT_EQ(powershell_scheduled_task("T")->exists(), expected) << text;
    }
    // The output says "yes" but the status is 1: the status has to win, or a failed query would
    // pass for a registered task.
    test::FakeProgram failing("powershell", "yes", 1, "  Access is denied.\r\n");
    EXPECT_FALSE(powershell_scheduled_task("T")->exists());
    auto r = run_powershell("anything");
    ASSERT_FALSE(r);
    // The error text is trimmed at both ends, the Windows line end included.
    EXPECT_EQ(r.error(), "Access is denied.");
}

TEST(PowerShellTask, MissingPowerShellIsTheSystemsError) {
    // With no powershell to be found, the run fails at the start and there is neither output nor
    // status to judge.
    test::ScopedEnv path("PATH", "/nonexistent");
    auto r = run_powershell("'ok'");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("No such file"), std::string::npos);
    // exists() has no way to report an error, so a program that can't be started reads as no task.
    EXPECT_FALSE(powershell_scheduled_task("T")->exists());
}

TEST(SystemdTask, WritesUnitsAndDrivesSystemctl) {
    test::TempDir units;
    test::FakeProgram systemctl("systemctl", "enabled\n");
    auto task = systemd_scheduled_task("OrvelDesktopKeepRunning", units.path());
    // Quotes are escaped by a backslash, and the percent sign is doubled because systemd would
    // take a single one for the start of a specifier.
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
    // This asks systemctl for is-enabled and so adds the fourth call of the list below; it has to
    // stay between registering and removing.
    EXPECT_TRUE(task->exists());
    ASSERT_TRUE(task->remove());
    EXPECT_FALSE(std::filesystem::exists(units.path() / "OrvelDesktopKeepRunning.timer"));
    using V = std::vector<std::string>;
    // The timer is restarted, not just started, so that one already running takes up the unit just
    // written. On removal the timer goes before the service, as a timer left active could start
    // the service again.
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
    // The fake still fails here, so the manager gives no usable answer and the task must not be
    // shown as registered.
    EXPECT_FALSE(task->exists());
}

}  // namespace
}  // namespace orvel::platform
