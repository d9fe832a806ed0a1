#pragma once
// Fake upstream servers on 127.0.0.1 with a port the system picks.
//
// FakeUpstream is a real HTTP server (cpp-httplib, a different implementation
// from ours) for ordinary routes. ScriptedUpstream hands each raw connection to
// a script, for what an HTTP library would smooth over: a slow first byte, a
// break in the middle of a body, a reader that stops reading, a connection
// the client drops. SilentListener accepts nothing at all.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

namespace orvel::test {

using namespace std::chrono_literals;

class FakeUpstream {
public:
    // `routes` registers the handlers before the server starts.
    explicit FakeUpstream(const std::function<void(httplib::Server&)>& routes);
    ~FakeUpstream();
    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    unsigned port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const;

private:
    httplib::Server m_server;
    unsigned m_port = 0;
    std::thread m_thread;
};

// One accepted connection, seen as bytes. Every wait is bounded.
class RawConnection {
public:
    explicit RawConnection(int fd);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // The request line and header fields up to the blank line; empty when the
    // peer sent none within `limit`.
    std::string read_head(std::chrono::milliseconds limit = 5s);
    // Exactly `n` bytes (what follows the head); fewer when the peer stopped
    // sending or `limit` passed.
    std::string read_exact(std::size_t n, std::chrono::milliseconds limit = 5s);
    // Writes all of `data`. False when the peer went away or the bytes could
    // not all be written within `limit`; written() counts what went out.
    bool write(std::string_view data, std::chrono::milliseconds limit = 5s);
    std::size_t written() const { return m_written; }
    // True when the peer closes the connection within `limit`; anything it
    // sends meanwhile is read and dropped.
    bool wait_closed(std::chrono::milliseconds limit);
    void close();

private:
    int m_fd;
    std::size_t m_written = 0;
};

class ScriptedUpstream {
public:
    using Script = std::function<void(RawConnection&)>;
    // Runs `script` for every accepted connection, each on a thread of its
    // own; the connection closes when the script returns.
    explicit ScriptedUpstream(Script script);
    // Shuts every open connection down, so scripts blocked on it end, and
    // waits for them.
    ~ScriptedUpstream();
    ScriptedUpstream(const ScriptedUpstream&) = delete;
    ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

    unsigned port() const { return m_port; }
    std::string url(std::string_view path) const;
    int connections() const { return m_connections.load(); }

private:
    void accept_loop();

    Script m_script;
    int m_listener = -1;
    unsigned m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::mutex m_lock;
    std::vector<int> m_open_fds;
    std::vector<std::thread> m_workers;
    std::thread m_acceptor;
};

// A listening socket on 127.0.0.1 that never accepts and whose queue is
// full, so a new connection to it never comes up.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    unsigned port() const { return m_port; }

private:
    int m_listener = -1;
    unsigned m_port = 0;
    std::vector<int> m_fillers;
};

}  // namespace orvel::test
