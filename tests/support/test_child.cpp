// A small program the process tests start: it prints, sleeps and exits as told.
//   test_child out TEXT | err TEXT | exit N | sleep MS | big N | close-and-sleep MS
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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
        } else if (op == "cwd") {
            char buf[4096];
            if (getcwd(buf, sizeof buf)) std::fputs(buf, stdout);
        }
    }
    return code;
}
