#pragma once
// What every command of the window works with.

#include <memory>

#include "core/async.hpp"
#include "shell/shell.hpp"
#include "app/state.hpp"

namespace orvel {

// Made by the program's wiring for each command, on the shell's event loop
// thread. The state is shared, so a command that starts a task hands the task
// its own hold on it; the runtime runs such tasks; the shell reaches the
// window. All three outlive every command.
struct CommandContext {
    std::shared_ptr<AppState> state;
    Runtime& runtime;
    Shell& shell;
};

}  // namespace orvel
