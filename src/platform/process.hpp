#pragma once
// Child processes: always an argument vector, never a shell.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"

namespace orvel::platform {

struct ProcessRequest {
    // argv[0] is looked up on PATH when it holds no "/".
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> working_dir;
    // The child is killed (with everything it started) once this passes.
    std::optional<std::chrono::milliseconds> time_limit;
    // On Windows, children that only compute or query get no console window.
    bool hide_console = true;
    // Written to the child's standard input, which is then closed; without
    // it the child reads an empty input. A child that stops reading early
    // doesn't fail the run.
    std::optional<std::string> input;
    // Called once the program has started (not when it can't be).
    std::function<void()> on_start;
};

struct ProcessOutput {
    // The exit status; 128 + the signal number when a signal ended it.
    int exit_code = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Runs a program with the given (else empty) standard input, captures both output streams and
// waits for it. Fails only when the program can't be started, with the
// system's reason alone (callers say which program it was).
Result<ProcessOutput> run_process(const ProcessRequest& request);

// The most a child watched on the event loop keeps of each output stream;
// what it writes past that is read and dropped.
inline constexpr std::size_t k_watched_output_limit = 64 * 1024 * 1024;

// Runs a program as run_process does, without holding a thread while it
// runs: the child is watched on the caller's event loop (its pipes as
// asynchronous descriptors, its end through a pidfd), so a run of an hour
// costs a few descriptors and its output. Each output stream keeps at most
// k_watched_output_limit bytes.
Task<Result<ProcessOutput>> run_process_watched(ProcessRequest request);

// What a finished child answered, trimmed and lossily decoded: its output
// when it exited with 0, else its error output as the failure.
Result<std::string> answer_of(const Result<ProcessOutput>& finished);

// Starts a program that outlives the call (and may outlive us); its output
// goes nowhere. `on_end`, when given, is called on another thread once the
// program has ended (and not at all when it can't be started).
Result<void> start_detached(const std::vector<std::string>& argv,
                            const std::optional<std::filesystem::path>& working_dir = std::nullopt,
                            std::function<void()> on_end = {});

// The path of the running executable.
std::filesystem::path current_executable();
// The same, or the system's reason why it can't be read.
Result<std::filesystem::path> find_current_executable();

}  // namespace orvel::platform
