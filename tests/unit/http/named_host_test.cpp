// The shared client reaching an upstream by a host name, as it reaches every
// upstream on a real network: the name goes through the system's resolver,
// whose descriptor comes and goes before the connection's socket. The name
// "upstream.test" must point at 127.0.0.1 alone, which a private hosts file
// gives in the network and mount namespace that tests/CMakeLists.txt runs
// this suite in; elsewhere it is skipped.

#include <netdb.h>
#include <sys/socket.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fake_upstream.hpp"
#include "http/client.hpp"
#include "support/run_task.hpp"

namespace orvel::http {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::ScriptedUpstream;

bool names_loopback_alone(const char* host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0) return false;
    bool loopback = true;
    for (addrinfo* a = found; a; a = a->ai_next)
        loopback = loopback && reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    ::freeaddrinfo(found);
    return loopback;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string chunk(const std::string& data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// Four pieces 150 ms apart, each carrying the time it was sent; the
// connection closes with the answer, so each request needs a new one.
void stamped_stream(RawConnection& c) {
    c.read_head();
    if (!c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) std::this_thread::sleep_for(150ms);
        if (!c.write(chunk(std::to_string(now_ms())))) return;
    }
    c.write("0\r\n\r\n");
}

// How long after being sent each piece reached the reader (ms).
Task<Result<std::vector<std::int64_t>>> read_delays(std::shared_ptr<Client> client, std::string url) {
    ClientRequest request;
    request.url = std::move(url);
    auto stream = co_await client->open(std::move(request));
    if (!stream) co_return fail(stream.error());
    std::vector<std::int64_t> delays;
    for (;;) {
        auto piece = co_await (*stream)->next();
        if (!piece) co_return fail(piece.error());
        if (!*piece) break;
        delays.push_back(now_ms() - std::stoll(**piece));
    }
    co_return delays;
}

TEST(NamedUpstream, PiecesArriveAsSentOnEveryNewConnection) {
    if (!names_loopback_alone("upstream.test")) GTEST_SKIP() << "upstream.test doesn't name 127.0.0.1 here";
    ScriptedUpstream upstream(stamped_stream);
    Runtime runtime(1);  // outlives the client, which finishes its transfers on it
    ClientOptions options;
    options.environment = [](std::string_view) { return std::optional<std::string>(); };
    options.connect_timeout = 3s;
    auto client = build_http_client(options);
    const std::string url = fmt::format("http://upstream.test:{}/stream", upstream.port());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto delays = test::run_task(runtime, read_delays(client, url), 20s);
        ASSERT_TRUE(delays) << delays.error();
        ASSERT_EQ(delays->size(), 4u);
        for (auto delay : *delays) EXPECT_LT(delay, 500) << "a piece was held back";
    }
}

}  // namespace
}  // namespace orvel::http
