/*
 * Plays the browser's part in a sign-in over plain sockets. Opening an address records it and
 * starts a thread, which takes the state and, if no port was set, the redirect's port from the
 * query, then sends the requests the chosen visit calls for. Each raw answer is stored under the
 * lock that also guards the opened addresses, and waiting tests are woken. Destruction joins every
 * thread.
 */
#include "fakes/stand_in_browser.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <chrono>
#include <map>

#include <fmt/format.h>

namespace orvel::test {

namespace {

// The query of `url` as its raw key=value pairs (these tests need no decoding:
// the state is Base64url and the other values are only looked at whole).
std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> values;
    auto question = url.find('?');
    if (question == std::string::npos) return values;
    std::string_view rest = std::string_view(url).substr(question + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        auto pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        // Splits at the first "=", so "a=b=c" gives "a" the value "b=c". A pair without "=" is
        // skipped, and a repeated key keeps its last value.
        if (eq != std::string_view::npos) values[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return values;
}

// What a browser puts in the address for a value: every byte but letters,
// digits and "-._~" as "%XX".
std::string escaped(const std::string& value) {
    std::string out;
    // Unsigned, because isalnum is undefined for negative values and a plain char may be negative
    // for bytes above 127.
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Sends `request` to host:port and reads until the peer closes (at most 10 s).
std::string exchange(const std::string& host, std::uint16_t port, const std::string& request) {
    // Only an IPv6 address holds a colon: "::1" does, a dotted IPv4 one doesn't.
    bool v6 = host.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    // Each recv gives up after 200 ms, so the loop below gets to look at its deadline even when
    // the peer stays silent.
    timeval tv{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int connected = -1;
    if (v6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    std::string received;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. If connecting or sending fails, the result is empty.
    if (connected == 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            auto n = ::recv(fd, buffer, sizeof buffer, 0);
            // A timed-out recv sets EAGAIN or EWOULDBLOCK and the loop tries again; a close by the
            // peer or another error ends it, keeping what has come so far.
            if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        }
    }
    ::close(fd);
    return received;
}

// The port of an escaped "http%3A%2F%2F127.0.0.1%3A{port}…" address.
std::uint16_t redirect_port(const std::string& escaped_uri) {
    // The last escaped colon stands before the port, and strtoul stops at the next "%":
    // "…%3A8080%2Fauth" gives 8080. Without an escaped colon the port is 0.
    auto colon = escaped_uri.rfind("%3A");
    if (colon == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::strtoul(escaped_uri.c_str() + colon + 3, nullptr, 10));
}

}  // namespace

StandInBrowser::StandInBrowser(BrowserVisit visit, std::uint16_t port, std::string host, std::string code)
    : m_visit(visit), m_port(port), m_host(std::move(host)), m_code(std::move(code)) {}

StandInBrowser::~StandInBrowser() {
    // The threads use this object's members, so they must end before those are destroyed.
    for (auto& t : m_threads) t.join();
}

Result<void> StandInBrowser::open(const std::string& url) {
    std::lock_guard lock(m_lock);
    m_opened.push_back(url);
    // A real browser comes back later, on its own: never from inside the opener.
    m_threads.emplace_back([this, url] { visit(url); });
    return {};
}

std::vector<std::string> StandInBrowser::opened() {
    std::lock_guard lock(m_lock);
    return m_opened;
}

std::vector<std::string> StandInBrowser::pages(std::size_t n) {
    std::unique_lock lock(m_lock);
    // On a timeout this still returns the pages that have come, which may be fewer than `n`.
    m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_pages.size() >= n; });
    return m_pages;
}

void StandInBrowser::call(const std::string& target, std::uint16_t port) {
    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: localhost:{}\r\nUser-Agent: stand-in\r\nAccept: text/html\r\n\r\n", target, port);
    // Done without the lock, so tests can still read the lists while the listener is answering. A
    // failed exchange adds an empty page, so every call counts as one.
    std::string page = exchange(m_host, port, request);
    std::lock_guard lock(m_lock);
    m_pages.push_back(std::move(page));
    m_changed.notify_all();
}

void StandInBrowser::visit(std::string url) {
    auto query = query_of(url);
    std::string state = query["state"];
    std::uint16_t port = m_port ? m_port : redirect_port(query["redirect_uri"]);
    switch (m_visit) {
        case BrowserVisit::nothing:
            return;
        case BrowserVisit::icon_then_sign_in:
            // Returns only when the exchange is over, so the icon's answer is stored before the
            // callback's.
            call("/favicon.ico", port);
            [[fallthrough]];
        case BrowserVisit::sign_in:
            // The state goes back exactly as it stood in the address, still undecoded, while the
            // code is raw text and needs escaping.
            call(fmt::format("/auth/callback?code={}&state={}", escaped(m_code), state), port);
            return;
        case BrowserVisit::wrong_state:
            call(fmt::format("/auth/callback?code={}&state=not-{}", escaped(m_code), state), port);
            return;
        case BrowserVisit::access_denied:
            call(fmt::format("/auth/callback?error=access_denied&state={}", state), port);
            return;
        case BrowserVisit::markup_error:
            // The markup travels escaped, as "%3Cb%3Eno%3C%2Fb%3E", so the request line stays well
            // formed.
            call(fmt::format("/auth/callback?error={}&state={}", escaped("<b>no</b>"), state), port);
            return;
    }
}

}  // namespace orvel::test
