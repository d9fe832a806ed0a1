// A stand-in for the `claude` command-line program. Each call appends one JSON
// line to the file named by FAKE_CLAUDE_LOG: {"argv", "cwd", "stdin",
// "started_ms", "ended_ms"} (argv without the program's own name; times on the
// system clock). It then behaves as the scenario says:
//   FAKE_CLAUDE_DELAY_MS: how long it runs before it ends (at most a minute);
//   FAKE_CLAUDE_WAIT_FOR: a file it waits for (at most a minute) before it ends;
//   FAKE_CLAUDE_STDOUT / FAKE_CLAUDE_STDERR: what it writes to each stream;
//   FAKE_CLAUDE_STDOUT_REPEAT: how many times a run other than "--version" writes
//     FAKE_CLAUDE_STDOUT (once when unset);
//   FAKE_CLAUDE_PID_DIR: a folder where it makes a file named by its process id
//     as it starts, holding its arguments on one line;
//   FAKE_CLAUDE_EXIT: its exit code (0 when unset);
//   FAKE_CLAUDE_VERSION: what "--version" prints ("2.0.0 (Claude Code)" when unset);
//   FAKE_CLAUDE_TRANSCRIPT / FAKE_CLAUDE_TRANSCRIPT_LINE: a line it appends to a
//     chat's transcript before it ends, as its answer.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// One write with O_APPEND, so lines of calls running at once never mix.
void append_line(const char* file, const std::string& line) {
    if (file == nullptr) return;
    int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

void append_record(const nlohmann::json& record) {
    append_line(std::getenv("FAKE_CLAUDE_LOG"),
                record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
    long long started = now_ms();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (const char* pids = std::getenv("FAKE_CLAUDE_PID_DIR")) {
        std::string line;
        for (const auto& arg : args) line += (line.empty() ? "" : " ") + arg;
        append_line((std::filesystem::path(pids) / std::to_string(::getpid())).c_str(), line + "\n");
    }
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();

    long delay = std::clamp(std::atol(env_or("FAKE_CLAUDE_DELAY_MS", "0").c_str()), 0L, 60'000L);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (const char* wait_for = std::getenv("FAKE_CLAUDE_WAIT_FOR")) {
        for (int i = 0; i < 6000 && !std::filesystem::exists(wait_for, ec); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    if (args == std::vector<std::string>{"--version"}) std::cout << env_or("FAKE_CLAUDE_VERSION", "2.0.0 (Claude Code)") << "\n";
    const std::string out = env_or("FAKE_CLAUDE_STDOUT", "");
    const bool version = args == std::vector<std::string>{"--version"};
    long long repeat = version ? 1 : std::max(1LL, std::atoll(env_or("FAKE_CLAUDE_STDOUT_REPEAT", "1").c_str()));
    for (; repeat > 0; --repeat) std::cout << out;
    std::cerr << env_or("FAKE_CLAUDE_STDERR", "");
    std::cout.flush();
    // A chat's answer, as the real program writes it into the chat's transcript.
    const char* line = std::getenv("FAKE_CLAUDE_TRANSCRIPT_LINE");
    if (line != nullptr && args != std::vector<std::string>{"--version"})
        append_line(std::getenv("FAKE_CLAUDE_TRANSCRIPT"), std::string(line) + "\n");
    append_record({{"argv", args}, {"cwd", cwd}, {"stdin", input}, {"started_ms", started}, {"ended_ms", now_ms()}});
    return std::atoi(env_or("FAKE_CLAUDE_EXIT", "0").c_str());
}
