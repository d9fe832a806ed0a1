#pragma once
// Child processes: always an argument vector, never a shell.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"

namespace orvel::platform {

// The most a child watched on the event loop keeps of each output stream,
// unless its request says less; what it writes past that is read and dropped.
inline constexpr std::size_t k_watched_output_limit = 64 * 1024 * 1024;

// The children of one part of the program that must end with it. A child
// started with a roster is listed there from its start until it is reaped,
// and end_all() kills every listed one with everything it started. The
// children the roster starts itself (start_watched) are watched on one event
// loop of its own: one thread for them all, however many there are.
class ChildRoster {
public:
    ChildRoster();
    // Stops its loop; a child of its own still running is killed and reaped.
    ~ChildRoster();
    ChildRoster(const ChildRoster&) = delete;
    ChildRoster& operator=(const ChildRoster&) = delete;

    // Kills every listed child with everything it started. A child started
    // with this roster afterwards is killed as soon as it starts.
    void end_all();
    // Children listed now.
    std::size_t running() const;

    // What the platform layer keeps of a roster.
    struct State;
    const std::shared_ptr<State>& state() const { return m_state; }

private:
    std::shared_ptr<State> m_state;
};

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
    // For a watched run: the most it keeps of its output, and of its error output.
    std::size_t output_limit = k_watched_output_limit;
    std::size_t error_limit = k_watched_output_limit;
    // For a watched run or start: where the child is listed while it runs,
    // so that it ends with the part of the program that owns the roster.
    std::shared_ptr<ChildRoster> roster;
};

struct ProcessOutput {
    // The exit status; 128 + the signal number when a signal ended it.
    int exit_code = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
    // The child wrote more to its output than the run kept: `out` ends where
    // the limit was reached.
    bool out_cut = false;
};

// Runs a program with the given (else empty) standard input, captures both output streams and
// waits for it. Fails only when the program can't be started, with the
// system's reason alone (callers say which program it was).
Result<ProcessOutput> run_process(const ProcessRequest& request);

// Runs a program as run_process does, without holding a thread while it
// runs: the child is watched on the caller's event loop (its pipes as
// asynchronous descriptors, its end through a pidfd), so a run of an hour
// costs a few descriptors and its output. Each output stream keeps at most
// its limit in the request, and never holds room for more.
Task<Result<ProcessOutput>> run_process_watched(ProcessRequest request);

// Starts a program that runs on its own, its standard streams on the null
// device, in a session of its own, listed in the request's roster (which it
// needs) and watched on that roster's loop, holding no thread: it is killed
// with all it started once the request's time limit passes, and `on_end`
// runs on that loop once it has ended (not when it can't be started, nor when
// the roster goes first).
Result<void> start_watched(ProcessRequest request, std::function<void()> on_end = {});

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
