// Stops (SIGINT, SIGTERM) at the end of the program's life: once the shell's
// handling has gone again, a stop ends the process.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/stop_signals.hpp"

namespace orvel::platform {
namespace {

// Runs `life` in a child process, then sends it `sig`; how the child ended,
// or -1 when it was still running two seconds later (it is then killed).
template <class Life>
int end_of_child(Life life, int sig) {
    int ready[2];
    if (::pipe(ready) != 0) return -2;
    pid_t child = ::fork();
    if (child == 0) {
        life();
        char byte = 'r';
        [[maybe_unused]] auto n = ::write(ready[1], &byte, 1);
        for (;;) ::pause();
    }
    char byte = 0;
    [[maybe_unused]] auto n = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ::kill(child, sig);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

TEST(StopSignals, AStopAfterTheShellsListenerHasGoneEndsTheProcess) {
    for (int sig : {SIGTERM, SIGINT}) {
        int status = end_of_child(
            [] {
                hold_stop_signals();
                WaitPoint point;
                { StopListener listening(point); }
            },
            sig);
        ASSERT_NE(status, -1) << "the process was still running: signal " << sig;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    }
}

}  // namespace
}  // namespace orvel::platform
