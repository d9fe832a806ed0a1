// A small program the process tests start: it prints, sleeps and exits as told.
//   test_child out TEXT | err TEXT | exit N | sleep MS | big N | close-and-sleep MS | cwd x
//              | fds x (lists its descriptors above 2) | fds-to FILE (the same list, into FILE)
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// One line per open descriptor above the standard streams: "N TARGET".
std::string descriptors() {
    std::string list;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return "no /proc/self/fd\n";
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd <= 2 || fd == own) continue;
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[512];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        list += std::string(entry->d_name) + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
    }
    closedir(dir);
    return list;
}

int main(int argc, char** argv) {
    int code = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string op = argv[i];
        std::string arg = argv[i + 1];
        if (op == "out") {
            std::fputs(arg.c_str(), stdout);
            std::fflush(stdout);
        } else if (op == "err") {
            std::fputs(arg.c_str(), stderr);
            std::fflush(stderr);
        } else if (op == "exit") {
            code = std::atoi(arg.c_str());
        } else if (op == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
        } else if (op == "big") {
            // Lots of output on both streams at once: a reader that drains one
            // stream at a time would deadlock here.
            std::string line(1000, 'x');
            for (int k = 0; k < std::atoi(arg.c_str()); ++k) {
                std::fprintf(stdout, "%s\n", line.c_str());
                std::fprintf(stderr, "%s\n", line.c_str());
            }
            std::fflush(stdout);
        } else if (op == "close-and-sleep") {
            std::fclose(stdout);
            std::fclose(stderr);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
        } else if (op == "fds") {
            std::fputs(descriptors().c_str(), stdout);
        } else if (op == "fds-to") {
            std::string list = descriptors();
            std::string tmp = arg + ".tmp";
            if (FILE* f = std::fopen(tmp.c_str(), "w")) {
                std::fputs(list.c_str(), f);
                std::fclose(f);
                std::rename(tmp.c_str(), arg.c_str());
            }
        } else if (op == "cwd") {
            char buf[4096];
            if (getcwd(buf, sizeof buf)) std::fputs(buf, stdout);
        }
    }
    return code;
}
