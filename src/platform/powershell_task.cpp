/*
 * Registers, removes and looks up a scheduled task by building PowerShell scripts as text and
 * running each one in its own powershell process. The task object keeps nothing but the task's
 * name, so each answer comes from the system at the time of the call.
 */
#include "platform/powershell_task.hpp"

#include <fmt/format.h>

#include "platform/process.hpp"

namespace orvel::platform {
namespace {

class PowerShellTask : public ScheduledTask {
public:
    explicit PowerShellTask(std::string name) : m_name(std::move(name)) {}

    Result<void> register_task(const std::string& executable) override {
        auto r = run_powershell(registration_script(executable, m_name));
        if (!r) return fail(r.error());
        return {};
    }
    Result<void> remove() override {
        auto r = run_powershell(removal_script(m_name));
        if (!r) return fail(r.error());
        return {};
    }
    bool exists() override {
        auto r = run_powershell(exists_script(m_name));
        // A script that failed to run also gives false. The exact comparison works because
        // answer_of trims the line ending off the output.
        return r && *r == "yes";
    }

private:
    std::string m_name;
};

}  // namespace

Result<std::string> run_powershell(const std::string& script) {
    ProcessRequest req;
    // The script travels as one argument. No time limit is set, so the caller waits until
    // PowerShell exits.
    req.argv = {"powershell", "-NoProfile", "-NonInteractive", "-Command", script};
    req.hide_console = true;
    return answer_of(run_process(req));
}

std::string powershell_single_quoted(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

std::string registration_script(std::string_view executable, std::string_view task_name) {
    // 'Stop' makes a failing cmdlet end the script with an error; otherwise the closing 'ok' would
    // still run and the exit code be 0. -Force replaces a task of the same name, so registering
    // again is fine. IgnoreNew drops the five-minute start while an instance is still running.
    return fmt::format(
        "$ErrorActionPreference = 'Stop'; $me = \"$env:USERDOMAIN\\$env:USERNAME\"; "
        "$a = New-ScheduledTaskAction -Execute '{}' -Argument '--minimized'; "
        "$t1 = New-ScheduledTaskTrigger -AtLogOn -User $me; "
        "$t2 = New-ScheduledTaskTrigger -Once -At (Get-Date).AddMinutes(1) -RepetitionInterval "
        "(New-TimeSpan -Minutes 5); "
        "$s = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries "
        "-StartWhenAvailable -MultipleInstances IgnoreNew -ExecutionTimeLimit 0; "
        "$p = New-ScheduledTaskPrincipal -UserId $me -LogonType Interactive -RunLevel Limited; "
        "Register-ScheduledTask -TaskName '{}' -Action $a -Trigger $t1,$t2 -Settings $s -Principal $p "
        "-Force | Out-Null; 'ok'",
        powershell_single_quoted(executable), powershell_single_quoted(task_name));
}

std::string removal_script(std::string_view task_name) {
    // With -NonInteractive nobody could answer a confirmation, so it is turned off.
    return fmt::format("Unregister-ScheduledTask -TaskName '{}' -Confirm:$false",
                       powershell_single_quoted(task_name));
}

std::string exists_script(std::string_view task_name) {
    // SilentlyContinue makes a missing task an empty result, hence 'no'. The doubled braces are
    // fmt's escape for single ones.
    return fmt::format(
        "if (Get-ScheduledTask -TaskName '{}' -ErrorAction SilentlyContinue) {{ 'yes' }} else {{ 'no' }}",
        powershell_single_quoted(task_name));
}

std::unique_ptr<ScheduledTask> powershell_scheduled_task(std::string name) {
    return std::make_unique<PowerShellTask>(std::move(name));
}

}  // namespace orvel::platform
