#pragma once
// One running copy per machine. The lock is an exclusive flock on a file named
// after the lock in the system's temporary folder (shared by every user of
// the machine), held for the life of the process; the copy that holds it
// listens on a Unix socket beside it for later launches.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace orvel::platform {

// The lock this program holds: one copy per machine, whoever runs it.
inline constexpr std::string_view k_single_copy_lock = "Global\\OrvelDesktopOneCopyOnly";

// The lock's file name: the name after its last backslash, so that
// "Global\\Name" becomes "Name.lock".
std::filesystem::path copy_lock_path(std::string_view name);
std::filesystem::path copy_socket_path(std::string_view name);

class CopyLock {
public:
    explicit CopyLock(int fd) : m_fd(fd) {}
    CopyLock(CopyLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    CopyLock& operator=(CopyLock&&) = delete;
    CopyLock(const CopyLock&) = delete;
    ~CopyLock();

private:
    int m_fd;
};

// The lock when this process now holds it; none when another process holds
// it. Fails when the lock file can't be opened or locked at all.
Result<std::optional<CopyLock>> take_copy_lock(std::string_view name);

// Whether some process holds the lock; never takes it for longer than the
// look. A lock file that can't be opened counts as not held.
bool copy_lock_held(std::string_view name);

// Waits, at most `polls` times `pause`, while another copy holds the lock.
// Gives whether that copy was seen to end.
bool wait_for_previous_copy(std::string_view name, int polls, std::chrono::milliseconds pause);

struct SecondLaunch {
    std::vector<std::string> args;
    std::string working_dir;
};

// Tells the copy that holds the lock about this launch. Fails when no copy
// listens.
Result<void> tell_running_copy(std::string_view name, const SecondLaunch& launch);

// Hears later launches of the same user on its own thread and hands each to
// the callback there. Stops when destroyed.
class SecondLaunchListener {
public:
    using Callback = std::function<void(SecondLaunch)>;
    static Result<std::unique_ptr<SecondLaunchListener>> start(std::string_view name, Callback callback);
    ~SecondLaunchListener();
    SecondLaunchListener(const SecondLaunchListener&) = delete;
    SecondLaunchListener& operator=(const SecondLaunchListener&) = delete;

    struct State;

private:
    explicit SecondLaunchListener(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace orvel::platform
