#pragma once
// What a store's file may be found as instead of what was written: cut, not
// JSON, of other types, or something that is no file at all (a pipe nobody
// writes to, a link to /dev/zero, a folder, a file of gigabytes). And a time
// limit on a read, so that a reader that waits on a pipe fails its test
// instead of hanging it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace orvel::test {

enum class Damage { cut, not_json, wrong_types, pipe, endless, folder, giant };

inline const char* damage_name(Damage damage) {
    switch (damage) {
        case Damage::cut: return "cut";
        case Damage::not_json: return "not JSON";
        case Damage::wrong_types: return "wrong types";
        case Damage::pipe: return "a pipe";
        case Damage::endless: return "a link to /dev/zero";
        case Damage::folder: return "a folder";
        case Damage::giant: return "a file of 4 GB";
    }
    return "?";
}

inline constexpr Damage k_every_damage[] = {Damage::cut,  Damage::not_json, Damage::wrong_types, Damage::pipe,
                                            Damage::endless, Damage::folder, Damage::giant};

// Puts `damage` at `path`. `written` is what the file held (cut short by
// three bytes for Damage::cut); `wrong_types` is JSON of the right shape
// with a value of another type.
inline void damage_file(const std::filesystem::path& path, Damage damage, const std::string& written,
                        const std::string& wrong_types) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::remove(path, ignored);
    auto put = [&](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
    switch (damage) {
        case Damage::cut: put(written.substr(0, written.size() - 3)); break;
        case Damage::not_json: put("{\"devices\": [}"); break;
        case Damage::wrong_types: put(wrong_types); break;
        case Damage::pipe: ::mkfifo(path.c_str(), 0600); break;
        case Damage::endless: fs::create_symlink("/dev/zero", path); break;
        case Damage::folder: fs::create_directory(path); break;
        case Damage::giant:
            put("");
            fs::resize_file(path, 4ULL * 1024 * 1024 * 1024);  // takes no room on the disk
            break;
    }
}

// Runs `read` on a thread of its own and gives what it returned, or none
// when it took longer than five seconds. A reader still waiting on the pipe
// at `pipe` then is let go by opening the pipe for writing, so the test ends;
// one that still doesn't end (reading /dev/zero into memory) ends the whole
// test program with a message.
template <class Read>
auto within_seconds(Read read, const std::filesystem::path& pipe = {}) -> std::optional<decltype(read())> {
    auto running = std::async(std::launch::async, std::move(read));
    if (running.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return running.get();
    if (!pipe.empty()) {
        int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    if (running.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        std::fputs("a read of a damaged store never ended\n", stderr);
        std::abort();
    }
    return std::nullopt;
}

}  // namespace orvel::test
