/*
 * Runs local servers at three levels: a complete HTTP server on its own thread, raw sockets handed
 * to test scripts, and a listener whose queue is filled so that connecting hangs. The socket
 * helpers turn each time limit into one deadline and poll for what is left of it, so many small
 * reads or writes can't stretch the wait. The scripted server has an acceptor thread that starts
 * one worker per connection; they share the list of open sockets under a lock, and the destructor
 * uses that list to end them.
 */
#include "fakes/fake_upstream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace orvel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as no limit; past the deadline, poll just
// checks once and returns.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A socket bound to 127.0.0.1 on a port the system picks; gives the port.
int loopback_socket(unsigned& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // With port 0 the system picks one during bind, so getsockname has to follow to learn which.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

void set_non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string loopback_url(unsigned port, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace

// ---- FakeUpstream ----

FakeUpstream::FakeUpstream(const std::function<void(httplib::Server&)>& routes) {
    routes(m_server);
    // The server waits this long on an idle kept-alive connection before it
    // can stop, and the client under test keeps its connections.
    m_server.set_keep_alive_timeout(1);
    int port = m_server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("fake upstream: bind failed");
    m_port = static_cast<unsigned>(port);
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // stop() only takes effect once the loop runs.
    auto deadline = Clock::now() + 5s;
    while (!m_server.is_running() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

FakeUpstream::~FakeUpstream() {
    // Stopping makes listen_after_bind return on the server thread; without it the join would wait
    // forever.
    m_server.stop();
    if (m_thread.joinable()) m_thread.join();
}

std::string FakeUpstream::url(std::string_view path) const { return loopback_url(m_port, path); }

// ---- RawConnection ----

RawConnection::RawConnection(int fd) : m_fd(fd) { set_non_blocking(m_fd); }

RawConnection::~RawConnection() { close(); }

// The -1 makes a second call harmless: the destructor closes again after a script or worker
// already has, and by then the number could belong to another socket.
void RawConnection::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

std::string RawConnection::read_head(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{m_fd, POLLIN, 0};
        // A timeout partway through drops the bytes gathered so far, so a caller gets a whole head
        // or an empty string.
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return {};
        // One byte at a time, so nothing after the head is taken.
        char c;
        ssize_t n = ::recv(m_fd, &c, 1, 0);
        if (n <= 0) return {};
        head += c;
    }
    return head;
}

std::string RawConnection::read_exact(std::size_t n, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    std::string data;
    char buffer[16384];
    while (data.size() < n) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        // Capped at what is still missing, so later bytes stay in the socket for the next read.
        // For n = 20000, a first read that fills the buffer takes 16384 and the next asks for at
        // most 3616.
        ssize_t got = ::recv(m_fd, buffer, std::min(sizeof buffer, n - data.size()), 0);
        if (got <= 0) break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

bool RawConnection::write(std::string_view data, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // Counted per partial send and summed over calls, so the total holds even when this
            // write later fails.
            m_written += static_cast<std::size_t>(n);
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // A full send buffer is no failure: it falls through to poll, which waits until the peer
        // has read enough to make room.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd p{m_fd, POLLOUT, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
    }
    return true;
}

bool RawConnection::wait_closed(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    char buffer[4096];
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // reset counts as closed
    }
}

// ---- ScriptedUpstream ----

ScriptedUpstream::ScriptedUpstream(Script script) : m_script(std::move(script)) {
    m_listener = loopback_socket(m_port);
    if (::listen(m_listener, 64) != 0) throw std::runtime_error("listen failed");
    // Started last, since the loop uses the listener and script at once.
    m_acceptor = std::thread([this] { accept_loop(); });
}

ScriptedUpstream::~ScriptedUpstream() {
    // Order matters here. Once the acceptor is joined, no socket or worker can be added; shutdown
    // then wakes scripts blocked on their sockets. The workers are joined after the lock is
    // released, because each needs it to finish.
    m_stopping = true;
    if (m_acceptor.joinable()) m_acceptor.join();
    {
        std::lock_guard guard(m_lock);
        for (int fd : m_open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : m_workers) t.join();
    ::close(m_listener);
}

void ScriptedUpstream::accept_loop() {
    while (!m_stopping) {
        pollfd p{m_listener, POLLIN, 0};
        // The 50 ms limit lets the loop notice m_stopping even when nobody connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++m_connections;
        std::lock_guard guard(m_lock);
        m_open_fds.push_back(fd);
        m_workers.emplace_back([this, fd] {
            RawConnection connection(fd);
            // Runs without the lock, so a slow script holds up neither the acceptor nor other
            // connections.
            m_script(connection);
            std::lock_guard inner(m_lock);
            std::erase(m_open_fds, fd);
            connection.close();  // under the lock: the destructor never shuts down a reused number
        });
    }
}

std::string ScriptedUpstream::url(std::string_view path) const { return loopback_url(m_port, path); }

// ---- SilentListener ----

SilentListener::SilentListener() {
    m_listener = loopback_socket(m_port);
    // The smallest backlog, so few fillers are needed.
    if (::listen(m_listener, 0) != 0) throw std::runtime_error("listen failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(m_port));
    // Fill the accept queue with connections of our own until one no longer
    // comes up; from then on the kernel drops new connection attempts.
    for (int i = 0; i < 16; ++i) {
        // Non-blocking, so the connect that finds the queue full returns at once and the poll
        // below can time it.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        m_fillers.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
        pollfd p{fd, POLLOUT, 0};
        // Zero means the connect was still pending after 200 ms. A connection that comes up makes
        // the socket writable, so poll returns above zero and the loop adds another filler.
        if (::poll(&p, 1, 200) == 0) return;  // this one hangs: the queue is full
    }
    throw std::runtime_error("silent listener: the accept queue never filled");
}

SilentListener::~SilentListener() {
    // Held until now so the queue stays full for the object's whole life.
    for (int fd : m_fillers) ::close(fd);
    ::close(m_listener);
}

}  // namespace orvel::test
