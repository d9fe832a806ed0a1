#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/result.hpp"

namespace orvel::platform {
namespace {

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// The write end of the wait point a StopListener points at, for the signal
// handler: a self-pipe is all a handler may safely use.
std::atomic<int> g_signal_wake{-1};

// The byte a stop request writes; any other byte is a wake().
constexpr char k_stop_byte = 's';

extern "C" void on_stop_signal(int) {
    int saved = errno;
    int fd = g_signal_wake.load();
    char byte = k_stop_byte;
    if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    errno = saved;
}

// A stop that came in while held back, for the release to raise again.
// Blocking holds a signal back only on our own threads: a library may start
// threads of its own before main (WebKit's allocator does), and the system
// hands a signal for the process to any thread that doesn't block it.
std::atomic<int> g_held_stop{0};
std::atomic<bool> g_released{false};

// Raises the held stop again, once: both the release and a late-running held
// handler come here, and the exchange lets only one of them through.
void raise_held_stop() {
    if (int sig = g_held_stop.exchange(0); sig != 0) ::kill(::getpid(), sig);
}

extern "C" void on_held_stop(int sig) {
    int saved = errno;
    g_held_stop = sig;
    if (g_released) {
        // The thread that took the signal may run this only after the
        // release; the shell's handling is in place by then and gets it. When
        // this is still the handling (the shell's has gone again, at the end),
        // the stop does what it does by default, instead of coming back here
        // for ever.
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == on_held_stop) {
            struct sigaction plain {};
            plain.sa_handler = SIG_DFL;
            sigemptyset(&plain.sa_mask);
            ::sigaction(sig, &plain, nullptr);
        }
        raise_held_stop();
    }
    errno = saved;
}

}  // namespace

void hold_stop_signals() {
    struct sigaction held {};
    held.sa_handler = on_held_stop;
    sigemptyset(&held.sa_mask);
    ::sigaction(SIGINT, &held, nullptr);
    ::sigaction(SIGTERM, &held, nullptr);
    sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release_stop_signals() {
    sigset_t set = stop_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // The shell's own handling is in place by now, so a stop that another
    // thread took meanwhile goes to it.
    g_released = true;
    raise_held_stop();
}

WaitPoint::WaitPoint() {
    int fds[2];
    ORVEL_CHECK(::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0);
    m_read = fds[0];
    m_write = fds[1];
}

WaitPoint::~WaitPoint() {
    ::close(m_read);
    ::close(m_write);
}

void WaitPoint::wake() {
    char byte = 'x';
    while (::write(m_write, &byte, 1) < 0 && errno == EINTR) {
    }
}

bool WaitPoint::wait() {
    char byte = 0;
    for (;;) {
        pollfd pfd{m_read, POLLIN, 0};
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) break;
        if (::read(m_read, &byte, 1) == 1) break;
    }
    return byte == k_stop_byte;
}

struct StopListener::Saved {
    struct sigaction interrupt {};
    struct sigaction terminate {};
};

StopListener::StopListener(WaitPoint& point) : m_saved(std::make_unique<Saved>()) {
    g_signal_wake = point.m_write;
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGINT, &stop, &m_saved->interrupt);
    ::sigaction(SIGTERM, &stop, &m_saved->terminate);
    release_stop_signals();
}

StopListener::~StopListener() {
    ::sigaction(SIGINT, &m_saved->interrupt, nullptr);
    ::sigaction(SIGTERM, &m_saved->terminate, nullptr);
    g_signal_wake = -1;
}

}  // namespace orvel::platform
