#include "shell/headless/headless_shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/stop_signals.hpp"

namespace orvel {
namespace {

// The write end of the running shell's wake pipe, for the signal handler.
std::atomic<int> g_signal_wake{-1};

extern "C" void on_stop_signal(int) {
    int saved = errno;
    int fd = g_signal_wake.load();
    char byte = 's';
    if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    errno = saved;
}

void wake(int fd) {
    char byte = 'x';
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

HeadlessShell::HeadlessShell(ShellParts parts) : Shell(std::move(parts)) {
    int fds[2];
    ORVEL_CHECK(::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0);
    m_wake_read = fds[0];
    m_wake_write = fds[1];
}

HeadlessShell::~HeadlessShell() {
    ::close(m_wake_read);
    ::close(m_wake_write);
}

void HeadlessShell::exit(int code) {
    m_exit_code = code;
    wake(m_wake_write);
}

int HeadlessShell::run() {
    g_signal_wake = m_wake_write;
    struct sigaction stop{};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    struct sigaction old_int{}, old_term{};
    ::sigaction(SIGINT, &stop, &old_int);
    ::sigaction(SIGTERM, &stop, &old_term);
    platform::release_stop_signals();

    run_setup();
    char byte = 0;
    for (;;) {
        pollfd pfd{m_wake_read, POLLIN, 0};
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) break;
        if (::read(m_wake_read, &byte, 1) == 1) break;
    }
    // A stop signal ends the program normally, as the tray's quit item would.
    int code = byte == 's' ? 0 : m_exit_code.load();

    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    g_signal_wake = -1;
    return code;
}

}  // namespace orvel
