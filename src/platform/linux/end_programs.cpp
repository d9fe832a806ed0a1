#include "platform/end_programs.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace orvel::platform {
namespace {

// The kernel marks the link of a program whose file was replaced or removed
// while it runs; it is still that program (an update that swapped the file).
constexpr std::string_view k_deleted_mark = " (deleted)";

std::optional<pid_t> pid_of(const std::string& entry) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    if (entry.empty() || ec != std::errc() || end != entry.data() + entry.size() || pid <= 0) return std::nullopt;
    return pid;
}

// The file name of the program that process `pid` runs; none for a process
// that is gone, a zombie, a kernel thread or another user's.
std::optional<std::string> executable_file_name(pid_t pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    std::string name = target.filename().string();
    if (name.ends_with(k_deleted_mark)) name.resize(name.size() - k_deleted_mark.size());
    return name;
}

// True when both the real and the effective user of `pid` are ours: a
// process that merely could be signalled (a set-user-id program we started)
// isn't this user's to end.
bool runs_as_us(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    uid_t real = 0, effective = 0;
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        if (!(fields >> real >> effective)) return false;
        return real == ::getuid() && effective == ::getuid();
    }
    return false;
}

// Debian 12's glibc declares its pidfd wrappers without C linkage, so C++
// callers can't link them; the system calls themselves are plain.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool signal_pidfd(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

// Signals `pid` when it still is the program it was judged to be. The
// process is pinned by a pidfd before it is judged, so a number reused by a
// new process in between is never signalled.
bool end_if_named(pid_t pid, std::string_view file_name) {
    int pidfd = open_pidfd(pid);
    if (pidfd < 0) return false;
    bool ended = false;
    if (executable_file_name(pid) == file_name && runs_as_us(pid))
        ended = signal_pidfd(pidfd, SIGTERM);
    ::close(pidfd);
    return ended;
}

}  // namespace

std::string program_file_name(std::string_view stem) { return std::string(stem); }

Result<std::size_t> end_programs_named(std::string_view file_name) {
    if (file_name.empty()) return fail("no program name given");
    std::error_code ec;
    std::filesystem::directory_iterator entries("/proc", ec);
    if (ec) return fail("couldn't list the running programs: " + ec.message());
    const pid_t self = ::getpid();
    std::size_t ended = 0;
    // Processes come and go while the list is read; a step that fails ends
    // the walk with what was found so far.
    for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        auto pid = pid_of(entries->path().filename().string());
        if (pid && *pid != self && end_if_named(*pid, file_name)) ++ended;
    }
    return ended;
}

}  // namespace orvel::platform
