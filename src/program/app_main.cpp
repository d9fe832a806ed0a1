#include "program/app_main.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "shell/app_config.hpp"
#include "platform/autostart.hpp"
#include "platform/command_line.hpp"
#include "platform/process.hpp"
#include "platform/single_copy.hpp"
#include "platform/stop_signals.hpp"

namespace orvel {
namespace {

std::string working_dir() {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    return ec ? std::string() : dir.string();
}

void remove_leftover_executable() {
    auto exe = platform::current_executable();
    if (exe.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(leftover_executable_path(exe), ignored);
}

ShellParts shell_parts(const AppStart& start) {
    ShellParts parts;
    parts.context = app_context();
    parts.setup = start.setup;
    parts.on_window_event = hide_on_close;
    parts.on_command = start.on_command;
    // A start at login begins hidden in the notification area.
    parts.autostart = std::make_shared<platform::Autostart>(parts.context.short_name, parts.context.product_name,
                                                            std::vector<std::string>{std::string(k_minimized_switch)});
    return parts;
}

[[noreturn]] void cannot_run(const std::string& why) {
    std::fprintf(stderr, "error while running Orvel Desktop: %s\n", why.c_str());
    std::abort();
}

}  // namespace

bool has_switch(const std::vector<std::string>& args, std::string_view name) {
    return std::find(args.begin(), args.end(), name) != args.end();
}

bool started_minimized() { return has_switch(platform::command_line_args(), k_minimized_switch); }

void focus_running_copy() { (void)hand_over_to_running_copy(); }

bool hand_over_to_running_copy() {
    platform::SecondLaunch launch{platform::command_line_args(), working_dir()};
    return bool(platform::tell_running_copy(platform::k_single_copy_lock, launch));
}

void show_main_window(Shell& shell) {
    if (!shell.has_window(k_main_window)) return;
    shell.unminimize(k_main_window);
    shell.show(k_main_window);
    shell.focus(k_main_window);
}

void on_second_launch(Shell& shell, const std::vector<std::string>& /*args*/, const std::string& /*working_dir*/) {
    show_main_window(shell);
}

void hide_on_close(Shell& shell, std::string_view label, WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::close_requested) return;
    event.prevent_close = true;
    shell.hide(label);
}

int app_main(const AppStart& start) {
    auto args = platform::command_line_args();
    if (has_switch(args, k_after_update_switch))
        platform::wait_for_previous_copy(platform::k_single_copy_lock, k_update_wait_polls, k_update_wait_pause);

    // Held until the process ends; the system lets go of it then.
    std::optional<platform::CopyLock> lock;
    auto taken = platform::take_copy_lock(platform::k_single_copy_lock);
    if (taken && !taken->has_value()) {
        focus_running_copy();
        return 0;
    }
    // Without the lock a copy that already runs may still be listening: hand
    // this start to it rather than open a second window and server.
    if (!taken && hand_over_to_running_copy()) return 0;
    if (taken) lock.emplace(std::move(**taken));
    else std::fprintf(stderr, "Orvel Desktop: single-copy lock unavailable (%s); starting anyway\n", taken.error().c_str());
    // From here a stop waits for the shell, which answers it with a normal exit.
    platform::hold_stop_signals();

    remove_leftover_executable();

    auto shell = start.make_shell(shell_parts(start));
    if (!shell) cannot_run(shell.error());
    Shell& running = **shell;

    // Only the holder of the lock listens, so a copy that started without it
    // never takes the socket of the copy that has it.
    std::unique_ptr<platform::SecondLaunchListener> listener;
    if (lock) {
        auto heard = platform::SecondLaunchListener::start(
            platform::k_single_copy_lock, [&running](platform::SecondLaunch launch) {
                on_second_launch(running, launch.args, launch.working_dir);
            });
        if (heard) listener = std::move(*heard);
        else std::fprintf(stderr, "Orvel Desktop: later starts can't reach this copy: %s\n", heard.error().c_str());
    }
    int code = running.run();
    if (start.finish) start.finish(running);
    listener.reset();
    return code;
}

}  // namespace orvel
