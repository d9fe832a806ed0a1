#include "update/keep_running.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/process.hpp"
#include "app/state.hpp"

namespace orvel {

Result<void> set_keep_running_task(AppState& state, bool on, platform::ScheduledTask& task) {
    auto exe = platform::find_current_executable();
    if (!exe) return fail(exe.error());
    std::string path = decode_lossy(exe->string());
    state.settings().change([on](Settings& s) { s.keep_running = on; });
    if (on) {
        if (auto r = task.register_task(path); !r) return tl::unexpected(r.error());
        state.log().info("Orvel will start with Windows and put itself back if it stops");
        return {};
    }
    // Claiming the task is gone when it is still there would leave the
    // person with a program that keeps coming back; say what happened.
    if (auto r = task.remove(); !r && task.exists()) {
        state.log().add("err", fmt::format("Couldn't stop Orvel from restarting itself: {}", r.error()));
        return {};
    }
    state.log().info("Orvel will no longer restart itself");
    return {};
}

Result<void> set_keep_running_task(AppState& state, bool on) {
    auto task = platform::keep_running_scheduled_task();
    return set_keep_running_task(state, on, *task);
}

bool keep_running_task_exists() { return platform::keep_running_scheduled_task()->exists(); }

void keep_running_fix(AppState& state, platform::ScheduledTask& task) {
    if (!state.settings().snapshot().keep_running) return;
    if (task.exists()) return;
    if (auto r = set_keep_running_task(state, true, task); r) {
        state.log().info("Put back the setting that keeps Orvel running");
    } else {
        state.log().add("err", fmt::format("Couldn't set Orvel to restart itself: {}", r.error()));
    }
}

void keep_running_fix(AppState& state) {
    auto task = platform::keep_running_scheduled_task();
    keep_running_fix(state, *task);
}

}  // namespace orvel
