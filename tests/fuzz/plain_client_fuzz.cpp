// The answer an upstream on the network sends back, as the plain HTTP client
// reads it off its own connection: the status, the headers and a body within
// its cap, or a failure; never a crash, nor a wait past the quiet limit once
// the upstream has closed. libcurl reads every other answer; where both take
// the same bytes, they read the same status and the same body.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_support.hpp"
#include "http/client.hpp"
#include "http/headers.hpp"
#include "support/loopback_socket.hpp"

namespace {

using namespace orvel;
using namespace std::chrono_literals;

constexpr std::size_t k_cap = 64 * 1024;

// An upstream that answers each connection with the bytes of the current
// input, once it has read the request's head, and closes it.
class Upstream {
public:
    Upstream() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        fuzz::expect(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(m_fd, 16) == 0 &&
                         ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0,
                     "the upstream listens");
        m_port = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }
    std::uint16_t port() const { return m_port; }
    void answer_with(std::string_view bytes) {
        std::lock_guard guard(m_lock);
        m_answer = bytes;
    }

private:
    void serve() {
        for (;;) {
            int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
                auto n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            std::string answer;
            {
                std::lock_guard guard(m_lock);
                answer = m_answer;
            }
            testing::send_all(fd, answer);
            // The request was read whole, so the close sends no reset
            // that could cut off the answer.
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
    }

    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::mutex m_lock;
    std::string m_answer;
};

std::shared_ptr<http::Client> client(bool light_path) {
    http::ClientOptions options;
    options.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    options.light_path = light_path;
    options.connect_timeout = 5s;
    options.quiet_limit = 5s;
    options.collected_body_limit = k_cap;
    return http::build_http_client(std::move(options));
}

Result<http::ClientResponse> ask(http::Client& client, std::uint16_t port) {
    static asio::io_context io;
    http::ClientRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
    request.follow_redirects = false;
    std::optional<Result<http::ClientResponse>> answer;
    asio::co_spawn(io, client.send(std::move(request)), [&](std::exception_ptr e, Result<http::ClientResponse> r) {
        fuzz::expect(!e, "the client never throws");
        answer = std::move(r);
    });
    io.restart();
    io.run_for(20s);
    fuzz::expect(answer.has_value(), "the client ends the exchange once the upstream has closed");
    return std::move(*answer);
}

void check_answer(const http::ClientResponse& answer) {
    fuzz::expect(answer.status >= 100 && answer.status <= 999, "the status has three digits");
    fuzz::expect(answer.body.size() <= k_cap, "the body keeps within the cap");
    for (const auto& [name, value] : answer.headers.fields()) {
        fuzz::expect(http::valid_token(name), "a header's name is a token");
        fuzz::expect(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                     "a header's value holds no line break");
    }
}

}  // namespace

// OpenSSL keeps state for libcurl's thread that goes only when the thread
// ends, after the leak check at exit has run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Upstream upstream;
    static auto plain = client(true);
    static auto curl = client(false);
    upstream.answer_with(fuzz::text_of(data, size));
    auto own = ask(*plain, upstream.port());
    if (own) check_answer(*own);
    auto theirs = ask(*curl, upstream.port());
    // After a 101 nothing that follows is HTTP (we never ask to switch):
    // libcurl hands it over as the body, the light path nothing.
    if (own && theirs && (own->status != theirs->status || (own->status != 101 && own->body != theirs->body))) {
        std::fprintf(stderr, "own: %d, %zu bytes; libcurl: %d, %zu bytes\n", own->status, own->body.size(),
                     theirs->status, theirs->body.size());
        fuzz::expect(false, "both clients read the same status and body");
    }
    return 0;
}
