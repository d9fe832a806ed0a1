// Start and idle benchmark: the real program, started without a display in a
// temporary HOME on a free loopback port, again and again.
//
//   start_bench PROGRAM [starts]
//
// Measured: the time from starting the process to its first answered request
// (GET / on 127.0.0.1), then, once it has sat idle for a few seconds, its
// resident memory, its threads and how often its threads wake up (context
// switches of all its threads over ten seconds). Each figure is printed
// beside its target.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double k_start_target_ms = 40;
constexpr double k_resident_target_mib = 25;
constexpr double k_wakeups_target = 1;  // per second
constexpr auto k_settle = std::chrono::seconds(3);
constexpr auto k_idle_window = std::chrono::seconds(10);

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Free on every address, as the program binds it: a port that is free only
// on 127.0.0.1 may still be held by a closed connection of another loopback
// address (one of the chat benchmark's, say) and the program could not bind it.
unsigned short free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t len = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    ::close(fd);
    return ntohs(at.sin_port);
}

// One GET / on a fresh connection; true when a status line came back.
bool answered(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
        std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char head[16] = {};
            ok = ::recv(fd, head, sizeof head - 1, 0) >= 12 && std::string_view(head).starts_with("HTTP/1.1 ");
        }
    }
    ::close(fd);
    return ok;
}

// A field of /proc/<pid>/status ("VmRSS" in kB, "Threads"), or of one task's.
std::optional<long> status_field(const fs::path& status, const std::string& key) {
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return std::nullopt;
}

// Context switches of each thread of `pid`, by thread name and id.
std::map<std::string, long> switches(pid_t pid) {
    std::map<std::string, long> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        long total = status_field(task.path() / "status", "voluntary_ctxt_switches").value_or(0) +
                     status_field(task.path() / "status", "nonvoluntary_ctxt_switches").value_or(0);
        out[name + " " + task.path().filename().string()] = total;
    }
    return out;
}

class Program {
public:
    Program(const std::string& file, unsigned short port) {
        char pattern[] = "/tmp/orvel-start-bench-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        m_home = pattern;
        fs::create_directories(m_home / ".config/com.quarn.orvel.desktop");
        std::ofstream(m_home / ".config/com.quarn.orvel.desktop/settings.json")
            << fmt::format(R"({{"port": {}, "use_bridge": false, "access_code": "bench-code"}})", port);
        std::vector<std::string> env = {"HOME=" + m_home.string(), "TMPDIR=" + m_home.string(),
                                        "PATH=/usr/bin:/bin"};
        std::vector<std::string> args = {file};
        std::vector<char*> envp, argv;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        started = Clock::now();
        int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("could not start " + file);
    }
    ~Program() {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        std::error_code ignored;
        fs::remove_all(m_home, ignored);
    }
    pid_t pid() const { return m_pid; }
    bool running() const { return ::waitpid(m_pid, nullptr, WNOHANG) == 0; }
    Clock::time_point started;

private:
    pid_t m_pid = -1;
    fs::path m_home;
};

// Asks until the program answers; the time from its start in ms.
double wait_for_answer(const Program& program, unsigned short port) {
    auto deadline = program.started + std::chrono::seconds(20);
    while (!answered(port)) {
        if (Clock::now() > deadline || !program.running()) throw std::runtime_error("the program did not answer");
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - program.started).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: start_bench PROGRAM [starts]\n";
        return 2;
    }
    std::string file = argv[1];
    int starts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    try {
        std::vector<double> to_answer;
        for (int i = 0; i < starts; ++i) {
            auto port = free_port();
            Program program(file, port);
            to_answer.push_back(wait_for_answer(program, port));
        }
        double start_ms = median(to_answer);
        fmt::print("Start and idle of {} without a display\n", file);
        fmt::print("  start to first answered request: median {:.1f} ms of {} starts (min {:.1f}, max {:.1f})"
                   "   target < {:.0f} ms: {}\n",
                   start_ms, starts, *std::min_element(to_answer.begin(), to_answer.end()),
                   *std::max_element(to_answer.begin(), to_answer.end()), k_start_target_ms,
                   verdict(start_ms < k_start_target_ms));

        auto port = free_port();
        Program program(file, port);
        wait_for_answer(program, port);
        std::this_thread::sleep_for(k_settle);
        auto status = fs::path(fmt::format("/proc/{}/status", program.pid()));
        double resident = status_field(status, "VmRSS").value_or(0) / 1024.0;
        long threads = status_field(status, "Threads").value_or(0);
        auto before = switches(program.pid());
        std::this_thread::sleep_for(k_idle_window);
        auto after = switches(program.pid());
        long woke = 0;
        std::vector<std::pair<long, std::string>> by_thread;
        for (const auto& [name, count] : after) {
            long diff = count - (before.count(name) ? before[name] : 0);
            woke += diff;
            if (diff > 0) by_thread.emplace_back(diff, name);
        }
        double per_second = static_cast<double>(woke) / std::chrono::duration<double>(k_idle_window).count();
        fmt::print("  idle resident memory: {:.1f} MiB   target < {:.0f} MiB: {}\n", resident, k_resident_target_mib,
                   verdict(resident < k_resident_target_mib));
        fmt::print("  idle threads: {}\n", threads);
        fmt::print("  idle wake-ups: {:.1f} a second over {} s   target <= {:.0f}: {}\n", per_second,
                   std::chrono::duration_cast<std::chrono::seconds>(k_idle_window).count(), k_wakeups_target,
                   verdict(per_second <= k_wakeups_target));
        std::sort(by_thread.rbegin(), by_thread.rend());
        for (const auto& [count, name] : by_thread) fmt::print("    {:>5} wake-ups  thread {}\n", count, name);
    } catch (const std::exception& e) {
        std::cerr << "start_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
