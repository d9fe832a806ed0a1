#pragma once
// The program's start: one running copy per machine, the hand-over after an
// update, the clean-up of the executable an update left behind, and the
// desktop shell that runs until the program exits.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_info.hpp"
#include "core/result.hpp"
#include "shell/shell.hpp"

namespace orvel {

inline constexpr int k_update_wait_polls = 480;
inline constexpr std::chrono::milliseconds k_update_wait_pause{250};

// Makes the shell for this machine: a window where there is a display,
// headless elsewhere. Failing means the program can't run at all.
using ShellFactory = std::function<Result<std::unique_ptr<Shell>>(ShellParts)>;

struct AppStart {
    ShellFactory make_shell;
    // The set-up step the shell runs once its window exists.
    SetupHook setup;
    // Answers the window's commands; runs after the set-up step.
    CommandHook on_command;
    // Runs once the event loop has ended, while the shell still exists.
    std::function<void(Shell&)> finish;
};

// The whole life of the program; gives the process exit code.
int app_main(const AppStart& start);

// Whether one whole argument is exactly `name`.
bool has_switch(const std::vector<std::string>& args, std::string_view name);

// Whether the command line asks to start hidden.
bool started_minimized();

// What a second copy does before it exits: asks the running copy to show its
// window. Nothing happens when no copy answers.
// Tells the running copy about this start; false when none listens.
bool hand_over_to_running_copy();
void focus_running_copy();

// Un-minimizes, shows and focuses the window "main"; any thread.
void show_main_window(Shell& shell);

// The single-copy hand-over's callback: a later launch shows the window.
void on_second_launch(Shell& shell, const std::vector<std::string>& args, const std::string& working_dir);

// Closing the window only hides it.
void hide_on_close(Shell& shell, std::string_view label, WindowEvent& event);

}  // namespace orvel
