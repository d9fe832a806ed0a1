// Raw bytes from a client, as the program's server reads them off a real
// connection on 127.0.0.1: the head checks (framing, Host), the request each
// handler is given, and bodies read whole or streamed. Every request that
// reaches a handler is one that Beast's parser finds in the same bytes read
// at once, in the same order, with the same method, target and body; no
// handler sees a head whose body could be read two ways; and the server
// always ends the connection once the client has finished sending.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_support.hpp"
#include "http/server.hpp"
#include "support/loopback_socket.hpp"

namespace {

using namespace orvel;
namespace bhttp = boost::beast::http;

// A request as a handler saw it, or as the reference parse found it. A route
// that doesn't read the body leaves it unknown.
struct Seen {
    std::string method, target;
    std::optional<std::string> body;

    bool matches(const Seen& other) const {
        return method == other.method && target == other.target && (!body || !other.body || *body == *other.body);
    }
};

// The target as a handler gets it back together: the path, then "?" and the
// query when there is one.
std::string target_of(std::string_view path, std::string_view query) {
    std::string target(path);
    if (!query.empty()) (target += '?') += query;
    return target;
}

struct SeenLog {
    std::mutex lock;
    std::vector<Seen> requests;
    bool doubtful_framing = false;
};
SeenLog g_seen;

void note(const http::Request& request, std::optional<std::string> body) {
    const auto& fields = request.headers.fields();
    std::size_t hosts = 0, lengths = 0, codings = 0;
    for (const auto& [name, value] : fields) {
        hosts += boost::beast::iequals(name, "host");
        lengths += boost::beast::iequals(name, "content-length");
        codings += boost::beast::iequals(name, "transfer-encoding");
    }
    std::string target = target_of(request.path, request.query);
    std::lock_guard guard(g_seen.lock);
    g_seen.doubtful_framing |= hosts > 1 || (codings > 0 && lengths > 0);
    g_seen.requests.push_back({request.method, std::move(target), std::move(body)});
}

Task<http::Reply> take_whole(http::Request request) {
    std::string body = request.body;
    note(request, std::move(body));
    co_return http::text_response(200, "taken");
}

Task<http::Reply> take_head(http::Request request) {
    note(request, std::nullopt);
    co_return http::text_response(200, "head only");
}

Task<http::Reply> take_json(http::Request request) {
    note(request, request.body);
    co_return http::json_response(200, request.json);
}

Task<http::Reply> take_stream(http::Request request) {
    std::string body;
    for (;;) {
        auto piece = co_await request.body_stream->next();
        if (!piece) co_return http::text_response(400, piece.error());
        if (!*piece) break;
        body += **piece;
        if (body.size() > 1024 * 1024) co_return http::text_response(413, "too long");
    }
    note(request, std::move(body));
    co_return http::text_response(200, "streamed");
}

std::shared_ptr<const http::Router> routes() {
    return std::make_shared<http::Router>(
        std::vector<http::Route>{
            {"*", "/n/{*rest}", take_head},
            {"*", "/b/{*rest}", take_whole, http::k_body_bytes},
            {"*", "/j/{*rest}", take_json, http::k_json_body},
            {"*", "/s/{*rest}", take_stream, http::k_streamed_body},
            {"*", "/q/{*rest}", take_whole, http::k_query},
        },
        fuzz::no_error_expected);
}

// The server, on a port of its own, for the whole run.
class Server {
public:
    Server() : m_runtime(2) {
        http::ServerLimits limits;
        // Every input ends its sending at once; a wait of seconds is a hang.
        limits.head = limits.body_stall = limits.idle = limits.send_stall = std::chrono::seconds(5);
        auto bound = http::Listener::bind(m_runtime.executor(), "127.0.0.1", 0, limits);
        fuzz::expect(bound.has_value(), "the server listens");
        m_listener = *bound;
        asio::co_spawn(m_runtime.executor(), m_listener->serve(routes()), asio::detached);
    }
    std::uint16_t port() const { return m_listener->port(); }

private:
    Runtime m_runtime;
    std::shared_ptr<http::Listener> m_listener;
};

// What the server sent back until it closed; nothing when it kept the
// connection open past the time limit.
std::optional<std::string> exchange(std::uint16_t port, std::string_view bytes) {
    int fd = testing::connect_loopback(port, nullptr, std::chrono::seconds(10), std::chrono::seconds(10));
    fuzz::expect(fd >= 0, "the client connects");
    testing::send_all(fd, bytes);  // the server may close before taking all
    ::shutdown(fd, SHUT_WR);
    std::string received;
    char buffer[16384];
    for (;;) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // libFuzzer's alarm, which watches for a run over its time, breaks into the wait.
        if (n < 0 && errno == EINTR) continue;
        const bool closed = n == 0 || errno == ECONNRESET;
        if (!closed) std::fprintf(stderr, "reading the answer: %s\n", std::strerror(errno));
        ::close(fd);
        if (!closed) return std::nullopt;
        return received;
    }
}

// The requests Beast's parser finds in the bytes read at once, up to the
// first it can't read whole.
std::vector<Seen> reference(std::string_view bytes) {
    std::vector<Seen> found;
    while (!bytes.empty()) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(boost::none);
        parser.eager(true);
        boost::system::error_code ec;
        std::size_t used = 0;
        while (!ec && !parser.is_done() && used < bytes.size()) {
            std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
            if (n == 0 && !ec) break;
            used += n;
        }
        if (ec || !parser.is_done()) break;
        const auto& message = parser.get();
        const std::string_view target = message.target();
        const auto question = target.find('?');
        const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
        found.push_back({std::string(message.method_string()), target_of(target.substr(0, question), query),
                         message.body()});
        bytes.remove_prefix(used);
    }
    return found;
}

// Whether `part` stands in `whole` in the same order, gaps allowed.
bool in_order_within(const std::vector<Seen>& part, const std::vector<Seen>& whole) {
    std::size_t at = 0;
    for (const auto& one : part) {
        while (at < whole.size() && !one.matches(whole[at])) ++at;
        if (at == whole.size()) return false;
        ++at;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server server;
    const std::string_view bytes = fuzz::text_of(data, size);
    {
        std::lock_guard guard(g_seen.lock);
        g_seen.requests.clear();
        g_seen.doubtful_framing = false;
    }
    auto answer = exchange(server.port(), bytes);
    fuzz::expect(answer.has_value(), "the server ends the connection once the client has sent all");
    fuzz::expect(answer->empty() || answer->starts_with("HTTP/1."), "the server answers in HTTP/1");

    std::lock_guard guard(g_seen.lock);
    fuzz::expect(!g_seen.doubtful_framing, "no handler gets a head whose body could be read two ways");
    const auto found = reference(bytes);
    fuzz::expect(in_order_within(g_seen.requests, found),
                 "each handled request is one the parser finds in the bytes, in order, with its body");
    return 0;
}
