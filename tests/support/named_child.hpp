#pragma once
// A child program started under a file name of the test's choosing: a copy of
// an executable (the test helper unless told otherwise) in a temporary folder,
// so the system sees that name as the program's own. Killed in teardown.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace orvel::test {

class NamedChild {
public:
    // Runs a copy of `program` named `name` with `args` (the helper's own
    // words, "sleep 30000" by default).
    explicit NamedChild(const std::string& name, std::vector<std::string> args = {"sleep", "30000"},
                        const std::filesystem::path& program = ORVEL_TEST_HELPER)
        : m_file(m_dir.path() / name) {
        std::filesystem::copy_file(program, m_file);
        std::filesystem::permissions(m_file, std::filesystem::perms::owner_all);
        std::vector<std::string> words{name};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        // A copy just written may still be open in a child that another thread
        // forked meanwhile; the start is tried again for a short while.
        for (int attempt = 0; attempt < 100; ++attempt) {
            int rc = ::posix_spawn(&m_pid, m_file.c_str(), nullptr, nullptr, argv.data(), environ);
            if (rc != ETXTBSY) {
                if (rc != 0) m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~NamedChild() {
        if (m_pid <= 0 || m_reaped) return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    NamedChild(const NamedChild&) = delete;
    NamedChild& operator=(const NamedChild&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    const std::filesystem::path& file() const { return m_file; }

    // Waits up to `limit` for the child to end: the signal that ended it (0
    // when it exited by itself), or nothing while it still runs.
    std::optional<int> wait_end(std::chrono::milliseconds limit) {
        if (m_reaped) return m_end;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            int status = 0;
            pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_reaped = true;
                m_end = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                return m_end;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool running() { return !wait_end(std::chrono::milliseconds(0)).has_value(); }

private:
    TempDir m_dir;
    std::filesystem::path m_file;
    pid_t m_pid = -1;
    bool m_reaped = false;
    std::optional<int> m_end;
};

}  // namespace orvel::test
