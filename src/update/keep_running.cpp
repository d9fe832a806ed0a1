#include "update/keep_running.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/process.hpp"
#include "app/activity_log.hpp"
#include "app/settings_store.hpp"
#include "app/state.hpp"  // the wrappers for callers that still hand in the state

namespace orvel {

namespace {

constexpr std::string_view k_register_failed_line = "Couldn't set Orvel to restart itself: {}";
constexpr std::string_view k_remove_failed_line = "Couldn't stop Orvel from restarting itself: {}";
constexpr std::string_view k_not_saved_on =
    "Couldn't keep Orvel running: its settings couldn't be saved. Make room on the disk and try again.";
constexpr std::string_view k_not_saved_off =
    "Couldn't stop Orvel from restarting itself: its settings couldn't be saved. Make room on the disk and try again.";

// Registers the task for the program's own file, with the system's own
// text on failure; stores and logs nothing.
Result<void> register_own_task(platform::ScheduledTask& task) {
    auto exe = platform::find_current_executable();
    if (!exe) return fail(exe.error());
    return task.register_task(decode_lossy(exe->string()));
}

bool setting_is_on(const SettingsStore& settings) {
    return settings.read([](const Settings& s) { return s.keep_running; });
}

}  // namespace

std::string task_failure_words(std::string_view system_text) {
    // Pieces of the systems' own texts, and what they mean to the person.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> k_known = {{
        {"Failed to connect to bus", "this desktop session's service manager can't be reached"},
        {"DBUS_SESSION_BUS_ADDRESS", "this desktop session's service manager can't be reached"},
        {"couldn't run systemctl", "this system has no service manager that Orvel can use"},
        {"Access is denied", "the system didn't allow it"},
        {"Permission denied", "the system didn't allow it"},
        {"Operation not permitted", "the system didn't allow it"},
        {"No space left on device", "the disk is full"},
        {"Read-only file system", "the folder for the task can't be written"},
        {"didn't answer in time", "the system didn't answer in time"},
    }};
    for (const auto& [piece, words] : k_known)
        if (system_text.find(piece) != std::string_view::npos) return std::string(words);
    return "the system refused it (the activity log has its reason)";
}

Result<void> set_keep_running_task(SettingsStore& settings, ActivityLog& log, bool on, platform::ScheduledTask& task) {
    // The setting follows what happened to the task: on only once the task
    // is registered, off only once it is gone. The system's own text goes to
    // the log; the answer says it in plain words.
    if (on) {
        if (auto r = register_own_task(task); !r) {
            log.add("err", fmt::format(k_register_failed_line, r.error()));
            return fail(fmt::format("Couldn't keep Orvel running: {}.", task_failure_words(r.error())));
        }
        if (!settings.commit([](Settings& s) { s.keep_running = true; })) {
            // A task the setting doesn't know of would be shown as on and
            // kept by nobody: unless the setting was on already, it goes again.
            if (!setting_is_on(settings))
                if (auto undone = task.remove(); !undone && task.exists())
                    log.add("err", fmt::format(k_remove_failed_line, undone.error()));
            return fail(std::string(k_not_saved_on));
        }
        log.info("Orvel will start with Windows and put itself back if it stops");
        return {};
    }
    // A removal fails on some systems when there is nothing to remove; it
    // counts as failed only while the task may still be there.
    if (auto r = task.remove(); !r && task.exists()) {
        log.add("err", fmt::format(k_remove_failed_line, r.error()));
        return fail(fmt::format("Couldn't stop Orvel from restarting itself: {}.", task_failure_words(r.error())));
    }
    if (!settings.commit([](Settings& s) { s.keep_running = false; })) {
        // The setting stays as it was, and so does the task it stands for.
        if (setting_is_on(settings))
            if (auto redone = register_own_task(task); !redone)
                log.add("err", fmt::format(k_register_failed_line, redone.error()));
        return fail(std::string(k_not_saved_off));
    }
    log.info("Orvel will no longer restart itself");
    return {};
}

Result<void> set_keep_running_task(SettingsStore& settings, ActivityLog& log, bool on) {
    auto task = platform::keep_running_scheduled_task();
    return set_keep_running_task(settings, log, on, *task);
}

bool keep_running_task_exists() { return platform::keep_running_scheduled_task()->exists(); }

void keep_running_fix(const SettingsStore& settings, ActivityLog& log, platform::ScheduledTask& task) {
    if (!settings.snapshot().keep_running) return;
    if (task.exists()) return;
    // The person's choice stands when the repair fails: the next start tries again.
    if (auto r = register_own_task(task); !r) {
        log.add("err", fmt::format(k_register_failed_line, r.error()));
        return;
    }
    log.info("Orvel will start with Windows and put itself back if it stops");
    log.info("Put back the setting that keeps Orvel running");
}

void keep_running_fix(const SettingsStore& settings, ActivityLog& log) {
    auto task = platform::keep_running_scheduled_task();
    keep_running_fix(settings, log, *task);
}

}  // namespace orvel
