// The local API under hostile and careless clients, against the real route
// table in a process of its own (orvel_stress_server). Every client is on
// loopback; other 127.x.y.z addresses stand for other hosts on the network.
// Every loop is bounded in count and time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/loopback_socket.hpp"

extern char** environ;

namespace orvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_mib = 1024 * 1024;

// The stress server as a child process; killed in teardown whatever happened.
class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        args.insert(args.begin(), ORVEL_STRESS_SERVER);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        if (spawned != 0) throw std::runtime_error("the stress server didn't start");
        read_port();
    }
    ~ServerProcess() {
        ::close(m_stdin);
        for (int i = 0; i < 100 && !ended(); ++i) std::this_thread::sleep_for(100ms);
        if (!ended()) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_stdout);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t port() const { return m_port; }

    // A figure of /proc/<pid>/status in MB: "VmRSS" (resident now), "VmHWM" (the peak).
    double memory_mb(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
        }
        return -1;
    }

private:
    void read_port() {
        std::string text;
        auto deadline = Clock::now() + 20s;
        while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{m_stdout, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[64];
            auto n = ::read(m_stdout, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        if (text.rfind("port ", 0) != 0) throw std::runtime_error("the stress server said no port: " + text);
        m_port = static_cast<std::uint16_t>(std::stoi(text.substr(5)));
    }
    bool ended() {
        if (m_reaped) return true;
        m_reaped = ::waitpid(m_pid, nullptr, WNOHANG) == m_pid;
        return m_reaped;
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::uint16_t m_port = 0;
    bool m_reaped = false;
};

// One TCP connection to the server from a loopback address of our choosing.
class Connection {
public:
    Connection(std::uint16_t port, const std::string& from)
        // Sends wait long enough for a server busy parsing other bodies to come back to this one.
        : m_fd(testing::connect_loopback(port, from.c_str(), 100s, 100s)) {}
    ~Connection() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    bool send(std::string_view bytes) { return testing::send_all(m_fd, bytes); }

    // Everything the server sends until it closes, or until `limit` passes.
    std::string read_to_close(std::chrono::milliseconds limit) {
        std::string received;
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[16384];
            auto n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                m_closed = true;
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }
    bool closed() const { return m_closed; }

private:
    int m_fd = -1;
    bool m_closed = false;
};

// How many of `connections` the server has closed by `deadline` (it sends
// them nothing, so a readable socket is a closed one).
std::size_t count_closed(const std::vector<std::unique_ptr<Connection>>& connections, Clock::time_point deadline,
                         std::size_t enough) {
    std::vector<pollfd> fds;
    for (const auto& c : connections) fds.push_back({c->fd(), POLLIN, 0});
    std::size_t closed = 0;
    while (true) {
        closed = 0;
        ::poll(fds.data(), fds.size(), 0);
        for (const auto& p : fds) closed += (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (closed >= enough || Clock::now() >= deadline) return closed;
        std::this_thread::sleep_for(20ms);
    }
}

// A well-behaved client from 127.0.0.1: answered with the greeting within 2 s.
bool greeted(std::uint16_t port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(2, 0);
    auto result = client.Get("/v1");
    return result && result->status == 200;
}

// Lets this process hold `count` sockets, when the hard limit allows.
bool allow_open_files(rlim_t count) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= count) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count) return false;
    limit.rlim_cur = count;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Opens `count` silent connections from `from`.
std::vector<std::unique_ptr<Connection>> open_silent(std::uint16_t port, const std::string& from, int count) {
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < count; ++i) connections.push_back(std::make_unique<Connection>(port, from));
    return connections;
}

// `[{},{},…]` of about `bytes` (built by doubling: a byte at a time is slow in a debug build).
std::string tiny_values_body(std::size_t bytes) {
    const std::size_t wanted = (bytes - 4) / 3 * 3;
    std::string values = ",{}";
    values.reserve(wanted);
    while (values.size() < wanted) values += values.substr(0, std::min(values.size(), wanted - values.size()));
    return "[{}" + values + "]";
}

// A JSON body of about `bytes` that the reader takes whole: 80,000 strings.
std::string many_strings_body(std::size_t bytes) {
    const std::size_t count = 80'000;
    std::string text(bytes / count - 3, 's');
    std::string body = "{\"code\":\"000000\",\"pad\":[";
    body.reserve(bytes + 64);
    for (std::size_t i = 0; i < count; ++i) body += (i ? ",\"" : "\"") + text + "\"";
    return body + "]}";
}

// Resident memory of `server` once it has settled (at most 10 s), in MB.
double settled_memory(const ServerProcess& server, double goal, const std::string& field = "VmRSS") {
    double now = server.memory_mb(field);
    auto deadline = Clock::now() + 10s;
    while (now >= goal && Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        now = server.memory_mb(field);
    }
    return now;
}

// A pairing request. With the server's access code its body is read as JSON
// (and pairing then refused: two-step verification is off); with another
// code the access check refuses it before the body is looked at.
const std::string k_right_code = "the-right-code";
std::string pair_request(const std::string& body, const std::string& code = k_right_code) {
    return "POST /v1/orvel/pair HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + code + "\r\nConnection: close\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends `request` on `count` connections at once, each from an address of its
// own (127.0.`net`.1, .2, …), and gives what each got before the server closed it.
std::vector<std::string> send_at_once(const ServerProcess& server, const std::string& request, int count, int net) {
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < count; ++i) {
        auto from = "127.0." + std::to_string(net) + "." + std::to_string(i + 1);
        answers.push_back(std::async(std::launch::async, [&server, &request, from] {
            Connection c(server.port(), from);
            c.send(request);
            // Parsing several large bodies at once takes a while in a debug build on a busy machine.
            return c.read_to_close(100s);
        }));
    }
    std::vector<std::string> texts;
    for (auto& answer : answers) {
        if (answer.wait_for(110s) != std::future_status::ready) throw std::runtime_error("a client never ended");
        texts.push_back(answer.get());
    }
    return texts;
}

TEST(StressMemory, BurstOfLargeBodiesGoesBackToTheSystem) {
    ServerProcess server({});
    const std::string request = pair_request(many_strings_body(8 * k_mib));
    // A second round shows that what the first left behind is not built upon.
    for (int round = 0; round < 2; ++round) {
        for (const auto& text : send_at_once(server, request, 8, 8)) {
            // Read whole, parsed, and refused by the pairing step.
            EXPECT_TRUE(text.starts_with("HTTP/1.1 403 ")) << text.substr(0, 300);
        }
        // Kept by the allocator, a burst leaves some 80 MB behind, more each time.
        double after = settled_memory(server, 64.0);
        std::printf("round %d: peak %.1f MB, resident after %.1f MB\n", round, server.memory_mb("VmHWM"), after);
        EXPECT_LT(after, 64.0) << "round " << round << " kept its memory";
    }
}

// Four thousand requests at once that the access check refuses, each with part
// of a body: once they are answered, the memory their connections held goes
// back to the system, and further bursts leave no more behind. Counted in
// anonymous memory: the program's own pages, not its libraries'.
TEST(StressMemory, ABurstOfRefusedConnectionsGivesItsMemoryBack) {
    if (!allow_open_files(4'500)) GTEST_SKIP() << "this process may not hold 4,000 sockets";
    ServerProcess server({});
    const double idle = server.memory_mb("RssAnon");
    // Each sends part of a body the server drains while it answers.
    const std::string refused = "POST /v1/orvel/chats HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong-code\r\n"
                                "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n" +
                                std::string(64 * 1024, ' ');
    // Kept by the allocator, a burst leaves some 150 MB behind. Given back,
    // what stays are the allocator's caches of each thread, the event loops'
    // records of the sockets and the log's lines: 6 to 8 MB here. Records
    // made among the connections' blocks kept a page each, 10 MB more.
    const double bound = idle + 10.0;
    for (int round = 0; round < 3; ++round) {
        // Every connection is open before any request goes: the server holds them all at once.
        std::vector<std::unique_ptr<Connection>> crowd;
        for (int host = 1; host <= 32; ++host)
            for (int i = 0; i < 125; ++i)
                crowd.push_back(std::make_unique<Connection>(server.port(), "127.0.10." + std::to_string(host)));
        for (auto& c : crowd) c->send(refused);
        int answered = 0;
        for (auto& c : crowd) answered += c->read_to_close(30s).starts_with("HTTP/1.1 401 ");
        crowd.clear();
        EXPECT_EQ(answered, 4000);
        const double after = settled_memory(server, bound, "RssAnon");
        std::printf("round %d: anonymous memory idle %.1f MB, after %.1f MB; resident peak %.1f MB\n", round, idle,
                    after, server.memory_mb("VmHWM"));
        EXPECT_LT(after, bound) << "round " << round << " kept its memory";
    }
}

// Uploads of 100 MiB, eight at a time, to a route that reads its body as it
// arrives; ORVEL_STRESS_UPLOADS sets how many (40 unless told).
TEST(StressMemory, MemoryOfABurstOfLargeUploadsGoesBack) {
    ServerProcess server({});
    const char* told = std::getenv("ORVEL_STRESS_UPLOADS");
    const int uploads = told ? std::atoi(told) : 40;
    constexpr std::size_t k_upload = 100 * k_mib;
    const double idle = server.memory_mb("VmRSS");
    std::atomic<int> next{0}, answered{0};
    auto uploader = [&] {
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(60, 0);
        client.set_write_timeout(60, 0);
        const std::string piece(k_mib, 'u');
        while (next++ < uploads) {
            auto r = client.Post(
                "/stress/upload", {{"Authorization", "Bearer " + k_right_code}}, k_upload,
                [&piece](std::size_t, std::size_t length, httplib::DataSink& sink) {
                    return sink.write(piece.data(), std::min(length, piece.size()));
                },
                "application/octet-stream");
            answered += r && r->status == 200 && r->body == std::to_string(k_upload);
        }
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) clients.emplace_back(uploader);
    for (auto& c : clients) c.join();
    EXPECT_EQ(answered, uploads);
    const double peak = server.memory_mb("VmHWM");
    const auto ended = Clock::now();
    double after = server.memory_mb("VmRSS");
    while (after > idle + 50.0 && Clock::now() - ended < 30s) {
        std::this_thread::sleep_for(200ms);
        after = server.memory_mb("VmRSS");
    }
    std::printf("%d uploads of 100 MiB: idle %.1f MB, peak %.1f MB, %.1f MB after %.1f s\n", uploads, idle, peak,
                after, std::chrono::duration<double>(Clock::now() - ended).count());
    EXPECT_LT(after, idle + 50.0) << "the burst's memory was kept";
}

TEST(StressMemory, AmplificationBodiesStayWithinBounds) {
    ServerProcess server({});
    double before = server.memory_mb("VmRSS");
    // Without the code they are refused before their body is parsed.
    for (const auto& text : send_at_once(server, pair_request(tiny_values_body(64 * k_mib), "wrong-code"), 3, 4)) {
        bool refused = text.starts_with("HTTP/1.1 401 ");
        bool busy = text.starts_with("HTTP/1.1 503 ");
        EXPECT_TRUE(refused || busy) << text.substr(0, 300);
    }
    // With it, the JSON reader stops at its cap on values.
    int refused_as_json = 0;
    for (const auto& text : send_at_once(server, pair_request(tiny_values_body(64 * k_mib)), 3, 3)) {
        bool too_many = text.starts_with("HTTP/1.1 400 ") &&
                        text.ends_with("{\"error\":{\"message\":\"Failed to parse the request body as JSON: more "
                                       "than 100000 values and keys\",\"type\":\"orvel_desktop\"}}");
        bool busy = text.starts_with("HTTP/1.1 503 ") &&
                    text.ends_with("Orvel Desktop is busy receiving other large requests. Try again in a moment.");
        EXPECT_TRUE(too_many || busy) << text.substr(0, 300);
        refused_as_json += too_many;
    }
    EXPECT_GE(refused_as_json, 1);
    double peak = server.memory_mb("VmHWM");
    std::printf("resident before %.1f MB, peak %.1f MB\n", before, peak);
    EXPECT_LT(peak, 300.0);

    double after = settled_memory(server, 100.0);
    std::printf("resident after %.1f MB\n", after);
    EXPECT_LT(after, 100.0) << "the memory of the burst was kept";
    EXPECT_TRUE(greeted(server.port()));
}

TEST(StressConnections, StalledConnectionsAreClosedWhileOthersAreAnswered) {
    constexpr auto k_limit = 500ms;
    ServerProcess server({"--limits-ms", "500"});
    std::vector<std::unique_ptr<Connection>> stalled;
    struct Kind {
        std::string from, sent;
    };
    const Kind kinds[] = {
        {"127.0.4.1", ""},                                                          // silent
        {"127.0.4.2", "GET /v1 HTT"},                                               // half a head
        // half a body, with the code: the caller is judged before the body is awaited
        {"127.0.4.3", "POST /v1/orvel/pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      "Authorization: Bearer " + k_right_code + "\r\nContent-Length: 1000\r\n\r\n{\"code\":"},
        {"127.0.4.4", "GET /v1 HTTP/1.1\r\nHost: x\r\n\r\n"},                      // kept alive, then idle
    };
    for (const auto& kind : kinds) {
        for (int i = 0; i < 50; ++i) {
            stalled.push_back(std::make_unique<Connection>(server.port(), kind.from));
            ASSERT_TRUE(stalled.back()->connected());
            stalled.back()->send(kind.sent);
        }
    }
    auto start = Clock::now();
    // A normal client keeps being answered while the stalled ones wait out their limits.
    int answered = 0, asked = 0;
    while (Clock::now() - start < 3 * k_limit && asked < 50) {
        ++asked;
        answered += greeted(server.port());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(answered, asked);
    std::size_t closed = count_closed(stalled, start + 5s, stalled.size());
    EXPECT_EQ(closed, stalled.size()) << "stalled connections still open 5 s after a limit of 500 ms";
    // The kept-alive ones got their answer first; the rest got nothing.
    for (std::size_t i = 0; i < stalled.size(); ++i) {
        std::string received = stalled[i]->read_to_close(1s);
        if (i >= 150) {
            EXPECT_TRUE(received.starts_with("HTTP/1.1 200 ")) << received;
        } else {
            EXPECT_EQ(received, "") << "connection " << i;
        }
    }
}

TEST(StressConnections, OneAddressGetsNoMoreThanItsShareOfConnections) {
    ServerProcess server({"--per-peer", "128"});
    auto crowd = open_silent(server.port(), "127.0.5.1", 200);
    // The connections past the share are closed as they arrive; the rest stay.
    std::size_t closed = count_closed(crowd, Clock::now() + 5s, 72);
    std::this_thread::sleep_for(300ms);
    closed = count_closed(crowd, Clock::now(), 0);
    EXPECT_EQ(closed, 72u);
    EXPECT_TRUE(greeted(server.port()));
    Connection neighbour(server.port(), "127.0.5.2");
    neighbour.send("GET /v1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(neighbour.read_to_close(5s).starts_with("HTTP/1.1 200 "));
}

TEST(StressConnections, TwoThousandIdleSocketsFromOneAddressDontShutOthersOut) {
    if (!allow_open_files(2'400)) GTEST_SKIP() << "this process may not hold 2,000 sockets";
    // The usual desktop limit: 2,000 sockets would take every handle the server has.
    ServerProcess server({"--fd-limit", "1024"});
    auto crowd = open_silent(server.port(), "127.0.6.1", 2'000);
    std::size_t connected = 0;
    for (const auto& c : crowd) connected += c->connected();
    EXPECT_EQ(connected, 2'000u);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(greeted(server.port())) << "request " << i;
}

TEST(StressConnections, OutOfFileHandlesTheServerDropsIdleConnectionsForNewOnes) {
    if (!allow_open_files(1'400)) GTEST_SKIP() << "this process may not hold 1,200 sockets";
    // Nine hosts with 128 idle connections each need more handles than the server has.
    ServerProcess server({"--fd-limit", "1024"});
    std::vector<std::vector<std::unique_ptr<Connection>>> hosts;
    for (int host = 1; host <= 9; ++host) hosts.push_back(open_silent(server.port(), "127.0.7." + std::to_string(host), 128));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(greeted(server.port())) << "request " << i;
}

// What a trickling connection came to: when the server closed it, after it was opened.
struct Trickler {
    std::unique_ptr<Connection> connection;
    int kind = 0;
    Clock::time_point opened;
    std::optional<Clock::duration> closed_after;
};

// True when the server has closed `fd` (answers it sent first are read and dropped).
bool closed_by_server(int fd) {
    char buffer[4096];
    while (true) {
        auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        return true;
    }
}

// A folder of its own under the system's temporary folder, removed with it.
struct ScratchFolder {
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvel-stress-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

// Twenty hosts with 128 connections each send bodies a byte at a time, far
// below the lowest rate: with the code to a route that reads its body, to an
// open route, and without the code to a guarded one. The trickle's pace and
// the body's grace are shortened together (a byte a second against a grace of
// 2 s stands for a byte every 20 s against 10 s).
TEST(StressConnections, TrickledBodiesFromManyAddressesAreCutWhileThePhoneIsServed) {
    if (!allow_open_files(4'000)) GTEST_SKIP() << "this process may not hold 2,600 sockets";
    constexpr auto k_grace = 2s;
    // Past the grace: a second for the bytes' own allowance, the linger of a
    // refused body (5 s) and time to go round 2,560 connections.
    constexpr auto k_deadline = k_grace + 7s;
    ServerProcess server({"--body-grace-ms", "2000"});
    const double idle = server.memory_mb("VmRSS");
    const std::string with_code = "Authorization: Bearer " + k_right_code + "\r\n";
    const std::string heads[] = {
        "POST /v1/orvel/chats HTTP/1.1\r\nHost: x\r\n" + with_code +
            "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{",
        "POST /v1/orvel/peer/ask HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{",
        "POST /v1/orvel/chats HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{",
    };
    const char* kind_names[] = {"with the code", "to an open route", "without the code"};

    ScratchFolder uploads;
    std::atomic<bool> done{false};
    std::atomic<double> worst_greeting{0}, worst_upload{0};
    std::atomic<int> probes{0}, failed_probes{0};
    std::vector<Trickler> tricklers;
    for (int host = 1; host <= 20; ++host) {
        const int kind = host <= 10 ? 0 : 1 + host % 2;
        const std::string from = "127.0.9." + std::to_string(host);
        for (int i = 0; i < 128; ++i) {
            Trickler t{std::make_unique<Connection>(server.port(), from), kind, Clock::now(), std::nullopt};
            ASSERT_TRUE(t.connection->connected()) << from << " #" << i;
            t.connection->send(heads[kind]);
            tricklers.push_back(std::move(t));
        }
    }
    // The phone comes once the crowd is in: its setup is the test's, not the attack.
    std::thread phone([&] {
        httplib::Client client("127.0.0.1", server.port());
        client.set_connection_timeout(5, 0);
        client.set_read_timeout(5, 0);
        client.set_write_timeout(5, 0);
        // A file the phone saves into a folder of this PC.
        const std::string file(2 * k_mib, 'p');
        const std::string put = "/v1/orvel/files/put?name=upload.bin&folder=" +
                                httplib::detail::encode_query_param(uploads.path.string());
        const httplib::Headers code{{"Authorization", "Bearer " + k_right_code}};
        auto timed = [](auto call) {
            auto start = Clock::now();
            bool ok = call();
            return std::make_pair(ok, std::chrono::duration<double>(Clock::now() - start).count());
        };
        auto raise = [](std::atomic<double>& worst, double seconds) {
            double seen = worst;
            while (seconds > seen && !worst.compare_exchange_weak(seen, seconds)) {
            }
        };
        for (int i = 0; i < 200 && !done; ++i) {
            auto [greeted_ok, greeting] = timed([&] {
                auto r = client.Get("/v1");
                return r && r->status == 200;
            });
            auto [uploaded_ok, upload] = timed([&] {
                auto r = client.Post(put, code, file, "application/octet-stream");
                return r && r->status == 200;
            });
            ++probes;
            failed_probes += !greeted_ok + !uploaded_ok;
            // The first round meets the server still taking in the crowd of the setup.
            if (i > 0) {
                raise(worst_greeting, greeting);
                raise(worst_upload, upload);
            }
            std::printf("round %d: greeting %.3f s, upload %.3f s\n", i, greeting, upload);
            std::this_thread::sleep_for(100ms);
        }
    });

    double peak_during = 0;
    auto last_byte = Clock::now();
    std::size_t open = tricklers.size();
    const auto started = Clock::now();
    while (open > 0 && Clock::now() - started < k_deadline + 5s) {
        const bool trickle = Clock::now() - last_byte >= 1s;
        if (trickle) last_byte = Clock::now();
        std::vector<pollfd> watched;
        std::vector<Trickler*> of;
        for (auto& t : tricklers) {
            if (t.closed_after) continue;
            watched.push_back({t.connection->fd(), POLLIN, 0});
            of.push_back(&t);
        }
        ::poll(watched.data(), watched.size(), 0);
        for (std::size_t i = 0; i < watched.size(); ++i) {
            Trickler& t = *of[i];
            bool closed = watched[i].revents != 0 && closed_by_server(t.connection->fd());
            if (!closed && trickle) closed = !t.connection->send("1");
            if (closed) {
                t.closed_after = Clock::now() - t.opened;
                --open;
            }
        }
        peak_during = std::max(peak_during, server.memory_mb("VmRSS"));
        std::this_thread::sleep_for(100ms);
    }
    done = true;
    phone.join();

    EXPECT_EQ(open, 0u) << "trickling connections still open " << k_deadline.count() + 5 << " s after they began";
    for (int kind = 0; kind < 3; ++kind) {
        Clock::duration longest{0};
        for (const auto& t : tricklers)
            if (t.kind == kind && t.closed_after) longest = std::max(longest, *t.closed_after);
        const double seconds = std::chrono::duration<double>(longest).count();
        std::printf("%s: the last trickling connection closed after %.1f s\n", kind_names[kind], seconds);
        EXPECT_LE(longest, k_deadline) << kind_names[kind];
    }
    std::printf("resident idle %.1f MB, at most %.1f MB during, peak %.1f MB\n", idle, peak_during,
                server.memory_mb("VmHWM"));
    std::printf("phone: %d rounds, slowest greeting %.3f s, slowest 2 MiB upload %.3f s\n", probes.load(),
                worst_greeting.load(), worst_upload.load());
    EXPECT_LT(server.memory_mb("VmHWM"), 300.0);
    EXPECT_GT(probes, 0);
    EXPECT_EQ(failed_probes, 0);
    EXPECT_LT(worst_greeting, 1.0);
    EXPECT_LT(worst_upload, 1.0);
}

}  // namespace
}  // namespace orvel
