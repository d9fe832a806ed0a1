// What a streamed request body costs the server: the memory held per slow
// upload (many senders trickling a few hundred bytes a second), and the CPU
// time per GiB of an upload sent in 1,460-byte pieces (a TCP segment's
// payload) at 4 MB/s and at full speed, and in 64 KiB pieces. The server is the program's own, serving a
// route that reads each body piece by piece as the inbox does; the senders
// run in a child process, so the server's CPU time is this process's alone.
//
//   upload_bench [slow uploads, default 400] [fast MiB, default 512]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/async.hpp"
#include "http/api.hpp"
#include "http/server.hpp"

namespace {

using namespace orvel;
using namespace std::chrono_literals;

std::atomic<std::size_t> g_room_held{0};  // the pieces' room, summed over the bodies being read
std::atomic<int> g_done{0};
std::atomic<std::size_t> g_pieces{0};

Task<http::Reply> take(http::Request request) {
    std::size_t largest = 0;
    std::size_t bytes = 0;
    for (;;) {
        auto piece = co_await request.body_stream->next();
        if (!piece || !*piece) break;
        bytes += (*piece)->size();
        ++g_pieces;
        if ((*piece)->capacity() > largest) {
            g_room_held += (*piece)->capacity() - largest;
            largest = (*piece)->capacity();
        }
    }
    g_room_held -= largest;
    ++g_done;
    co_return http::text_response(200, std::to_string(bytes));
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(2);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string head(std::uint64_t length) {
    return fmt::format("POST /take HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", length);
}

// In a child: `count` senders each announce a body of 100 MiB, as a file
// upload does, send `rounds` pieces of `piece` bytes `gap` apart, and hang up.
void trickle(std::uint16_t port, int count, int rounds, std::size_t piece, std::chrono::milliseconds gap) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        fds.push_back(connect_to(port));
        std::string h = head(std::uint64_t{100} * 1024 * 1024);
        send_all(fds.back(), h.data(), h.size());
    }
    std::string data(piece, 'x');
    for (int r = 0; r < rounds; ++r) {
        std::this_thread::sleep_for(gap);
        for (int fd : fds) send_all(fd, data.data(), data.size());
    }
    for (int fd : fds) ::close(fd);
}

// In a child: one body of `total` bytes in writes of `piece` bytes, at
// `rate` bytes a second when given.
void pour(std::uint16_t port, std::uint64_t total, std::size_t piece, std::uint64_t rate = 0) {
    int fd = connect_to(port);
    std::string h = head(total);
    send_all(fd, h.data(), h.size());
    std::string data(piece, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t sent = 0; sent < total; sent += piece) {
        send_all(fd, data.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece, total - sent)));
        if (rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1'000'000 / rate));
    }
    char answer[512];
    (void)::recv(fd, answer, sizeof answer, 0);
    ::close(fd);
}

template <class F>
pid_t in_child(F f) {
    pid_t pid = ::fork();
    if (pid == 0) {
        f();
        ::_exit(0);
    }
    return pid;
}

void wait_for_child(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const int slow = argc > 1 ? std::atoi(argv[1]) : 400;
    const std::uint64_t fast_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512;

    Runtime runtime(2);
    http::ServerLimits limits;
    limits.connections_per_peer = 100'000;
    auto bound = http::Listener::bind(runtime.executor(), "127.0.0.1", 0, limits);
    if (!bound) {
        std::fprintf(stderr, "bind: %s\n", bound.error().c_str());
        return 1;
    }
    auto listener = *bound;
    auto on_error = [](std::string reason) { return http::text_response(500, reason); };
    auto router = std::make_shared<http::Router>(
        std::vector<http::Route>{{"POST", "/take", take, http::k_streamed_body}}, on_error);
    asio::co_spawn(runtime.executor(), listener->serve(router), asio::detached);
    const auto port = listener->port();

    // (a) Slow uploads: 20 rounds of 100 bytes 250 ms apart, each.
    const long rss_before = rss_kib();
    long rss_peak = rss_before;
    std::size_t room_peak = 0;
    pid_t senders = in_child([&] { trickle(port, slow, 20, 100, 250ms); });
    const auto start = std::chrono::steady_clock::now();
    while (g_done < slow && std::chrono::steady_clock::now() - start < 60s) {
        std::this_thread::sleep_for(100ms);
        rss_peak = std::max(rss_peak, rss_kib());
        room_peak = std::max(room_peak, g_room_held.load());
    }
    wait_for_child(senders);
    std::printf("slow uploads: %d at once, trickling 400 B/s each\n", slow);
    std::printf("  resident memory added while they run: %.1f KiB per upload (%ld KiB in all)\n",
                static_cast<double>(rss_peak - rss_before) / slow, rss_peak - rss_before);
    std::printf("  pieces' room held at once: %.1f KiB per upload\n",
                static_cast<double>(room_peak) / 1024.0 / slow);

    // (b) One upload in small writes at 4 MB/s, and as fast as it goes in
    // small and in large writes.
    struct Upload {
        std::uint64_t mib;
        std::size_t piece;
        std::uint64_t rate;
    };
    const Upload uploads[] = {{16, 1460, 4'000'000}, {fast_mib, 1460, 0}, {fast_mib, 64 * 1024, 0}};
    for (const auto& u : uploads) {
        const int before = g_done;
        const std::size_t pieces_before = g_pieces;
        const double cpu_before = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        pid_t sender = in_child([&] { pour(port, u.mib * 1024 * 1024, u.piece, u.rate); });
        wait_for_child(sender);
        while (g_done == before) std::this_thread::sleep_for(1ms);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpu_seconds() - cpu_before;
        const double pieces = static_cast<double>(g_pieces - pieces_before);
        std::printf("upload of %llu MiB in %zu-byte writes%s: %.2f s, server CPU %.2f s per GiB, "
                    "%.0f pieces of %.1f KiB on average\n",
                    static_cast<unsigned long long>(u.mib), u.piece, u.rate ? " at 4 MB/s" : " at full speed",
                    seconds, cpu * 1024.0 / static_cast<double>(u.mib), pieces,
                    static_cast<double>(u.mib) * 1024.0 / pieces);
    }
    listener->stop();
    return 0;
}
