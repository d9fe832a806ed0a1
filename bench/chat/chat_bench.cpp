// Chat pass-through benchmark: a fake OpenAI-compatible server on 127.0.0.1
// that answers at once, asked straight and through Orvel Desktop's local API
// server whose "ollama" backend points at it. Each request is a phone's: the
// access code and the device's id and name, which the guard looks up and notes.
// The streams of (b) and (c) carry the conversation so far (ten questions and
// their answers, some 7 KB) before the new message, as the phone sends it. The
// requests of (a) carry the new message alone: with 32 clients sending 7 KB
// each, the clients and the fake themselves become the queue that every path
// waits in (the straight one included), and the added latency is lost in it.
//
//   chat_bench [requests per client] [sections: any of "abc", default all]
//
// The server runs in a child process of its own (this program started again
// with --serve): the program's state, HTTP client, route table and handlers,
// without the window, in a temporary HOME on a free loopback port. Measured:
// (a) the added latency of non-streamed requests with 1 and 32 clients, (b)
// the added delay per chunk of a 500-chunk stream and to its first chunk, and
// (c) the server's resident memory with 10,000 open streams.
//
// Each figure is measured beside nginx, the reverse proxy a person would
// otherwise put between the phone and the model, in front of the same fake on
// the same processors in the same run: Debian's package, started by the bench
// with a prefix and configuration of its own in a temporary folder, once with
// one worker and once with four, passing requests on over HTTP/1.1 with
// keep-alive to the upstream and without buffering the answer. The summary
// prints each figure beside nginx's, the ratio to nginx with one worker and
// the target. Memory per open stream has libcurl alone holding the same
// requests with the program's buffer sizes beside it instead. On a virtual
// machine an absolute figure says more about the hypervisor than about the
// program.
//
// With 32 clients that each send their next request as soon as an answer
// comes, a request waits for the work of those ahead of it on the same
// processor, and the processor time each server spent a request is printed
// beside the processors this bench may use: with fewer processors than busy
// threads, that time is the queue. Requests go straight and through each
// server in turns, a seventh at a time, and so do the streams, one of each
// path in turn, as the straight figure that an added latency is taken from
// moves with the machine's pace.
//
// The fake upstream of (a) runs on several threads, so that with 32 clients
// it is not itself the queue that the requests wait in; that of (b) on one,
// as a stream is one connection and a change of thread between its chunks
// would only add a delay of the fake's own.
//
// The server lets one address hold 128 connections at once, so the open
// streams come from many loopback addresses (127.0.0.2, 127.0.0.3, ...), a
// hundred from each. Their upstream is a second fake in a process of its own,
// so that no process of the bench needs more than one descriptor per stream.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/events.hpp"
#include "http/client.hpp"
#include "http/curl_buffers.hpp"
#include "platform/heap.hpp"
#include "program/routes.hpp"
#include "api/deps.hpp"
#include "api/server.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using asio::use_awaitable;

constexpr int k_stream_chunks = 500;
constexpr auto k_chunk_gap = std::chrono::microseconds(1000);
constexpr int k_stream_runs = 5;
// Stream starts measured for the first chunk, on a new connection each, as a
// phone opens them: one start of each path in turn.
constexpr int k_stream_starts = 300;
// Stream starts after a pause without requests, as a person's next question
// comes once the answer is read: by then the program's threads sleep and its
// memory has left the processor's caches. One start of each path in turn.
constexpr int k_paused_starts = 20;
constexpr auto k_pause = std::chrono::milliseconds(300);
constexpr int k_open_streams = 10000;
constexpr int k_streams_per_address = 100;  // under the server's 128 per peer

// The targets: ratios to nginx with one worker measured in the same run, and
// the memory a stream may hold. What is ahead of nginx stays ahead; the first
// chunk and the slowest of many clients' requests may take a fifth longer.
constexpr double k_keep_ahead_ratio = 1;
constexpr double k_tail_ratio = 1.2;
constexpr double k_pause_ratio = 1;
constexpr double k_cpu_ratio = 1;
constexpr double k_stream_kib = 12;
constexpr double k_open_streams_mb = 200;
constexpr int k_fake_threads = 4;
constexpr int k_warm_clients = 32;
constexpr int k_many_clients = 32;
// Section (a) asks straight and through the server in this many turns.
constexpr int k_request_rounds = 7;
constexpr const char* k_code = "orvel-bnch-mark-chat-test";
constexpr const char* k_device_id = "bench-phone-1";

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

std::string event(int i) {
    return fmt::format("data: {{\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"tok{} \"}}}}],\"i\":{}}}\n\n",
                       i, i);
}

std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// The value of `key` in a body that the bench wrote (or the program passed
// on with only the model changed), as it is written: a string without its
// quotes. Only the fake's two keys are looked for: they stand once each at the
// top level and no text of the conversation holds them. Reading the whole body
// would make the fake itself the queue that the requests wait in.
std::string_view member_text(std::string_view body, std::string_view key) {
    std::string marker = fmt::format("\"{}\":", key);
    auto at = body.rfind(marker);
    if (at == std::string_view::npos) return {};
    std::string_view rest = body.substr(at + marker.size());
    if (rest.starts_with('"')) return rest.substr(1, rest.find('"', 1) - 1);
    return rest.substr(0, rest.find_first_of(",}"));
}

// The fake upstream. Models: any name answers one small completion; with
// "stream", "paced" sends 500 events 1 ms apart (noting when each left) and
// "hold" sends one event, then waits for release(); "brief" sends one event
// and ends.
class FakeServer {
public:
    explicit FakeServer(asio::io_context& io)
        : m_io(io), m_acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), m_release(io) {
        m_release.expires_at(asio::steady_timer::time_point::max());
        asio::co_spawn(io, accept_loop(), asio::detached);
    }
    unsigned short port() const { return m_acceptor.local_endpoint().port(); }
    void release() {
        asio::post(m_io, [this] { m_release.cancel(); });
    }
    std::vector<Clock::time_point> sent() {
        std::lock_guard lock(m_lock);
        return m_sent;
    }

private:
    awaitable<void> accept_loop() {
        while (true) {
            tcp::socket socket = co_await m_acceptor.async_accept(use_awaitable);
            socket.set_option(tcp::no_delay(true));
            asio::co_spawn(m_io, session(std::move(socket)), asio::detached);
        }
    }

    awaitable<void> session(tcp::socket socket) {
        beast::flat_buffer buffer;
        try {
            while (true) {
                bhttp::request<bhttp::string_body> request;
                co_await bhttp::async_read(socket, buffer, request, use_awaitable);
                std::string_view body = request.body();
                std::string_view model = member_text(body, "model");
                bool stream = member_text(body, "stream") == "true";
                if (!stream) {
                    co_await asio::async_write(socket, asio::buffer(m_completion), use_awaitable);
                    continue;
                }
                co_await asio::async_write(socket, asio::buffer(m_stream_head), use_awaitable);
                if (model == "paced") co_await paced(socket);
                if (model == "hold") co_await hold(socket);
                if (model == "brief") co_await asio::async_write(socket, asio::buffer(chunk(event(0))), use_awaitable);
                co_await asio::async_write(socket, asio::buffer(std::string("0\r\n\r\n")), use_awaitable);
            }
        } catch (const std::exception&) {
            // The peer went away.
        }
    }

    awaitable<void> paced(tcp::socket& socket) {
        std::vector<Clock::time_point> sent(k_stream_chunks);
        asio::steady_timer gap(socket.get_executor());
        for (int i = 0; i < k_stream_chunks; ++i) {
            std::string piece = chunk(event(i));
            sent[i] = Clock::now();
            co_await asio::async_write(socket, asio::buffer(piece), use_awaitable);
            gap.expires_after(k_chunk_gap);
            co_await gap.async_wait(use_awaitable);
        }
        std::lock_guard lock(m_lock);
        m_sent = std::move(sent);
    }

    awaitable<void> hold(tcp::socket& socket) {
        co_await asio::async_write(socket, asio::buffer(chunk(event(0))), use_awaitable);
        auto [ec] = co_await m_release.async_wait(asio::as_tuple(use_awaitable));
        (void)ec;
    }

    asio::io_context& m_io;
    tcp::acceptor m_acceptor;
    asio::steady_timer m_release;
    std::mutex m_lock;
    std::vector<Clock::time_point> m_sent;
    const std::string m_completion = [] {
        std::string body = R"({"id":"b","object":"chat.completion","choices":[{"index":0,"message":)"
                           R"({"role":"assistant","content":"pong"},"finish_reason":"stop"}]})";
        return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                           body.size(), body);
    }();
    const std::string m_stream_head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
};

// Where requests go: straight to the fake, or through Orvel Desktop.
struct Target {
    std::string name;
    unsigned short port;
    std::string model_prefix;  // "" straight, "ollama/" through the program
};

// What the phone sends with every new message: the conversation so far.
nlohmann::json conversation() {
    nlohmann::json messages = nlohmann::json::array();
    for (int i = 1; i <= 10; ++i) {
        messages.push_back({{"role", "user"},
                            {"content", fmt::format("Question {}: what should I pack for a weekend of walking in the "
                                                    "hills, and how cold will the nights be up there?",
                                                    i)}});
        std::string answer = fmt::format("Answer {}: ", i);
        for (int line = 0; line < 4; ++line)
            answer += "Take layers you can add and shed, a waterproof jacket, a warm hat and gloves, and plan for "
                      "nights a few degrees above freezing. ";
        messages.push_back({{"role", "assistant"}, {"content", std::move(answer)}});
    }
    messages.push_back({{"role", "user"}, {"content", "ping"}});
    return messages;
}

bhttp::request<bhttp::string_body> chat_request(const Target& target, const std::string& model, bool stream,
                                                bool with_conversation = true) {
    bhttp::request<bhttp::string_body> request{bhttp::verb::post, "/v1/chat/completions", 11};
    request.set(bhttp::field::host, "127.0.0.1");
    request.set(bhttp::field::content_type, "application/json");
    request.set(bhttp::field::authorization, std::string("Bearer ") + k_code);
    // As the phone sends every request: its device's id and name.
    request.set("x-orvel-device", k_device_id);
    request.set("x-orvel-device-name", "Bench phone");
    static const nlohmann::json whole = conversation();
    static const nlohmann::json alone = nlohmann::json::array({whole.back()});
    nlohmann::json body = {{"model", target.model_prefix + model}, {"messages", with_conversation ? whole : alone}};
    if (stream) body["stream"] = true;
    request.body() = body.dump();
    request.prepare_payload();
    return request;
}

// From `source` when given (a loopback address other than 127.0.0.1).
awaitable<tcp::socket> connect(unsigned short port, std::optional<asio::ip::address_v4> source = std::nullopt) {
    tcp::socket socket(co_await asio::this_coro::executor);
    if (source) {
        socket.open(tcp::v4());
        socket.bind({*source, 0});
    }
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, use_awaitable);
    socket.set_option(tcp::no_delay(true));
    co_return socket;
}

awaitable<std::vector<double>> request_loop(Target target, int warmup, int count) {
    tcp::socket socket = co_await connect(target.port);
    beast::flat_buffer buffer;
    auto request = chat_request(target, "fast", false, false);
    std::vector<double> latencies;
    latencies.reserve(count);
    for (int i = 0; i < warmup + count; ++i) {
        auto start = Clock::now();
        co_await bhttp::async_write(socket, request, use_awaitable);
        bhttp::response<bhttp::string_body> response;
        co_await bhttp::async_read(socket, buffer, response, use_awaitable);
        if (response.result_int() != 200) throw std::runtime_error("answer " + std::to_string(response.result_int()));
        if (i >= warmup) latencies.push_back(micros(Clock::now() - start));
    }
    co_return latencies;
}

// The requests each client of run_clients sends first, unmeasured.
int warm_up(int count) { return count / 10 + 10; }

std::vector<double> run_clients(asio::io_context& io, const Target& target, int clients, int count) {
    std::vector<std::future<std::vector<double>>> running;
    for (int c = 0; c < clients; ++c)
        running.push_back(asio::co_spawn(io, request_loop(target, warm_up(count), count), asio::use_future));
    std::vector<double> all;
    for (auto& r : running) {
        auto part = r.get();
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

struct StreamTimes {
    Clock::time_point asked;
    std::vector<Clock::time_point> arrived;
};

// Reads the events of one stream as they come; each is stamped with the
// time the read that completed it returned.
awaitable<void> read_events(tcp::socket& socket, beast::flat_buffer& buffer,
                            bhttp::response_parser<bhttp::string_body>& parser, StreamTimes& times, int until) {
    std::size_t scanned = 0;
    int seen = 0;
    while (!parser.is_done() && seen < until) {
        co_await bhttp::async_read_some(socket, buffer, parser, use_awaitable);
        auto now = Clock::now();
        const std::string& body = parser.get().body();
        std::size_t end;
        while ((end = body.find("\n\n", scanned)) != std::string::npos) {
            auto at = body.find("\"i\":", scanned);
            int i = std::stoi(body.substr(at + 4, end - at - 4));
            if (i >= 0 && i < static_cast<int>(times.arrived.size())) times.arrived[i] = now;
            scanned = end + 2;
            ++seen;
        }
    }
}

awaitable<StreamTimes> paced_stream(Target target) {
    tcp::socket socket = co_await connect(target.port);
    beast::flat_buffer buffer;
    auto request = chat_request(target, "paced", true);
    StreamTimes times{Clock::now(), std::vector<Clock::time_point>(k_stream_chunks)};
    co_await bhttp::async_write(socket, request, use_awaitable);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    co_await read_events(socket, buffer, parser, times, k_stream_chunks + 1);
    co_return times;
}

// A brief stream on a new connection: from the request sent to its first event.
awaitable<double> stream_start(Target target) {
    tcp::socket socket = co_await connect(target.port);
    beast::flat_buffer buffer;
    auto request = chat_request(target, "brief", true);
    StreamTimes times{Clock::now(), std::vector<Clock::time_point>(1)};
    co_await bhttp::async_write(socket, request, use_awaitable);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    co_await read_events(socket, buffer, parser, times, 1);
    while (!parser.is_done()) co_await bhttp::async_read_some(socket, buffer, parser, use_awaitable);
    co_return micros(times.arrived[0] - times.asked);
}

// One stream held open: done once its first event arrived, then reads to the end.
awaitable<void> held_stream(Target target, asio::ip::address_v4 source, std::shared_ptr<std::atomic<int>> opened) {
    tcp::socket socket = co_await connect(target.port, source);
    beast::flat_buffer buffer;
    auto request = chat_request(target, "hold", true);
    co_await bhttp::async_write(socket, request, use_awaitable);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    StreamTimes times{Clock::now(), std::vector<Clock::time_point>(1)};
    co_await read_events(socket, buffer, parser, times, 1);
    ++*opened;
    while (!parser.is_done()) co_await bhttp::async_read_some(socket, buffer, parser, use_awaitable);
}

// ---- the server under test ----

unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

// No window is open: events go nowhere.
class DroppingSink : public orvel::EventSink {
public:
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
    bool listening() const override { return false; }
};

#if defined(ORVEL_PROFILE_GENERATE)
extern "C" void __gcov_dump();
#endif

// The child: Orvel Desktop's local API server as the set-up step starts it,
// until SIGTERM tells it to end.
int serve(unsigned short port, unsigned short upstream_port) {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);  // before any thread starts
    // As the program starts.
    orvel::platform::keep_large_buffers_for_reuse();
    orvel::Settings settings;
    settings.port = port;
    settings.access_code = k_code;
    settings.ollama_url = fmt::format("http://127.0.0.1:{}", upstream_port);
    settings.use_bridge = false;
    auto home = std::filesystem::path(std::getenv("HOME"));
    orvel::Runtime runtime;
    auto state = orvel::make_app_state(std::make_shared<DroppingSink>(), home / "settings.json",
                                       orvel::http::build_http_client(), settings);
    orvel::restart_server(runtime.executor(), orvel::server_deps(state), orvel::server_routes(state), "127.0.0.1");
    int signal = 0;
    sigwait(&ending, &signal);
#if defined(ORVEL_PROFILE_GENERATE)
    // The training run of a profiled build (scripts/build-release): what
    // this process counted is written out before it ends.
    __gcov_dump();
#endif
    // Ends as a killed process would: the server's threads still run.
    std::_Exit(0);
}

// The processor time that all threads of `pid` and of its children (nginx's
// workers) have had so far, in µs.
double cpu_micros(pid_t pid) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream stat(task.path() / "schedstat");
        double ns = 0;
        if (stat >> ns) total += ns / 1000.0;
        std::ifstream children(task.path() / "children");
        pid_t child = 0;
        while (children >> child) total += cpu_micros(child);
    }
    return total;
}

// The processors this bench may run on (its children inherit them).
int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

// "VmRSS" or "VmHWM" of /proc/<pid>/status, in MiB.
double status_mib(pid_t pid, const std::string& key) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
    return 0;
}

// A child's word to the bench: `text` in the file `name` of its HOME, which
// appears whole.
void publish(const std::string& name, const std::string& text) {
    auto home = std::filesystem::path(std::getenv("HOME"));
    std::ofstream(home / (name + ".tmp")) << text << "\n";
    std::filesystem::rename(home / (name + ".tmp"), home / name);
}

std::filesystem::path temporary_home() {
    char pattern[] = "/tmp/orvel-chat-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A child process of the bench: this program started again with `args` (or
// `program` with them), in a temporary HOME of its own; ended and removed
// with this.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> args) : ChildProcess(temporary_home(), "/proc/self/exe", args) {}
    ChildProcess(std::filesystem::path home, std::string program, std::vector<std::string> args)
        : m_home(std::move(home)) {
        std::vector<std::string> env = {"HOME=" + m_home.string(), "TMPDIR=" + m_home.string(),
                                        "PATH=/usr/bin:/bin"};
        args.insert(args.begin(), std::move(program));
        std::vector<char*> envp, argv;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("could not start a child process");
    }
    ~ChildProcess() {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(m_home, ignored);
    }
    pid_t pid() const { return m_pid; }
    const std::filesystem::path& home() const { return m_home; }
    double memory_mib(const std::string& key) const { return status_mib(m_pid, key); }
    // What the child published under `name`, once it has; "" if it has not
    // within `tries` tenths of a second.
    std::string published(const std::string& name, int tries) const {
        for (int i = 0; i < tries; ++i) {
            std::ifstream file(m_home / name);
            std::string text;
            if (std::getline(file, text)) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    }
    // The soft limit on open files the child runs with now.
    long open_file_limit() const {
        std::ifstream limits(fmt::format("/proc/{}/limits", m_pid));
        std::string line;
        while (std::getline(limits, line)) {
            if (line.rfind("Max open files", 0) == 0) return std::stol(line.substr(26));
        }
        return 0;
    }

private:
    pid_t m_pid = -1;
    std::filesystem::path m_home;
};

// Waits until something listens on 127.0.0.1:`port`, for 15 s at most.
void wait_listening(unsigned short port) {
    for (int i = 0; i < 150; ++i) {
        asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({asio::ip::address_v4::loopback(), port}, ec);
        if (!ec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error(fmt::format("nothing started listening on port {}", port));
}

// Orvel Desktop's server.
class ServerProcess : public ChildProcess {
public:
    ServerProcess(unsigned short port, unsigned short upstream_port)
        : ChildProcess({"--serve", std::to_string(port), std::to_string(upstream_port)}) {
        wait_listening(port);
    }
};

// The upstream of the open streams, in a process of its own: its port is in
// the file "fake-port" of its HOME; SIGUSR1 lets its held streams end.
class FakeProcess : public ChildProcess {
public:
    FakeProcess() : ChildProcess({"--fake"}) {
        std::istringstream text(published("fake-port", 150));
        int port = 0;
        if (!(text >> port) || port <= 0) throw std::runtime_error("the fake upstream did not start");
        m_port = static_cast<unsigned short>(port);
    }
    unsigned short port() const { return m_port; }
    void release() { ::kill(pid(), SIGUSR1); }

private:
    unsigned short m_port = 0;
};

// ---- nginx, the yardstick ----

constexpr const char* k_nginx = "/usr/sbin/nginx";

// A reverse proxy as a person would set it up in front of a model server:
// HTTP/1.1 with idle connections kept to the upstream, the answer passed on
// as it comes, the default access log. Everything it writes stays in `home`.
std::string nginx_config(const std::filesystem::path& home, unsigned short port, unsigned short upstream_port,
                         int workers) {
    return fmt::format(R"(worker_processes {workers};
pid {home}/nginx.pid;
error_log {home}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log {home}/access.log;
    client_body_temp_path {home}/body;
    proxy_temp_path {home}/proxy;
    fastcgi_temp_path {home}/fastcgi;
    uwsgi_temp_path {home}/uwsgi;
    scgi_temp_path {home}/scgi;
    client_body_buffer_size 64k;
    upstream fake {{
        server 127.0.0.1:{upstream};
        keepalive 64;
    }}
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://fake;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_buffering off;
        }}
    }}
}}
)",
                       fmt::arg("workers", workers), fmt::arg("home", home.string()), fmt::arg("port", port),
                       fmt::arg("upstream", upstream_port));
}

std::filesystem::path nginx_home(unsigned short port, unsigned short upstream_port, int workers) {
    if (!std::filesystem::exists(k_nginx))
        throw std::runtime_error("nginx is not installed (bench/chat/run.sh installs Debian's package)");
    auto home = temporary_home();
    // Its workers may run as another user than the bench.
    std::filesystem::permissions(home, std::filesystem::perms::all);
    std::ofstream(home / "nginx.conf") << nginx_config(home, port, upstream_port, workers);
    return home;
}

// nginx in the foreground, its master process a child of the bench.
class NginxProcess : public ChildProcess {
public:
    NginxProcess(unsigned short port, unsigned short upstream_port, int workers)
        : NginxProcess(nginx_home(port, upstream_port, workers), port) {}

private:
    NginxProcess(const std::filesystem::path& home, unsigned short port)
        : ChildProcess(home, k_nginx,
                       {"-p", home.string() + "/", "-c", (home / "nginx.conf").string(), "-e",
                        (home / "error.log").string(), "-g", "daemon off;"}) {
        wait_listening(port);
    }
};

void raise_open_file_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The child that serves the open streams' upstream, until SIGTERM.
int fake_upstream() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts
    raise_open_file_limit();
    asio::io_context io;
    FakeServer fake(io);
    std::thread runner([&io] { io.run(); });
    publish("fake-port", std::to_string(fake.port()));
    for (;;) {
        int signal = 0;
        sigwait(&signals, &signal);
        if (signal != SIGUSR1) break;
        fake.release();
    }
    io.stop();
    runner.join();
    return 0;
}

// ---- libcurl alone, the floor of (c) ----

// The child that holds `streams` streamed requests open to the fake with
// libcurl's multi interface, the buffer sizes the program gives its
// transfers and nothing else, and writes
// to the file "curl-memory" of its HOME: its resident KiB before and with
// them (MiB), and how many had their first chunk. Then it waits for SIGTERM.
int curl_streams(int streams, unsigned short upstream_port) {
    raise_open_file_limit();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", upstream_port);
    static const char* const body = R"({"model":"hold","stream":true,"messages":[{"role":"user","content":"ping"}]})";
    struct Transfer {
        int* seen;
        bool first = true;
    };
    int seen = 0;
    std::vector<Transfer> transfers(static_cast<std::size_t>(streams), Transfer{&seen});
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const double before = status_mib(::getpid(), "VmRSS");
    CURLM* multi = curl_multi_init();
    for (auto& transfer : transfers) {
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, orvel::http::k_receive_buffer);
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, orvel::http::k_upload_buffer);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void* data) {
            auto* t = static_cast<Transfer*>(data);
            if (t->first) ++*t->seen;
            t->first = false;
            return size * count;
        });
        curl_multi_add_handle(multi, easy);
    }
    auto deadline = Clock::now() + std::chrono::seconds(120);
    auto settle = Clock::time_point::max();
    while (Clock::now() < std::min(deadline, settle)) {
        int running = 0;
        curl_multi_perform(multi, &running);
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        if (seen == streams && settle == Clock::time_point::max()) settle = Clock::now() + std::chrono::milliseconds(500);
    }
    publish("curl-memory", fmt::format("{} {} {}", before, status_mib(::getpid(), "VmRSS"), seen));
    while (true) ::pause();
}

// ---- the three measurements ----

// One figure of the summary: Orvel Desktop's, and nginx's with one and with
// four workers measured in the same run (or `beside`, what else it is set
// against), and the target: the largest ratio to nginx with one worker that
// meets it, or else an absolute `limit` (both 0: none).
struct Figure {
    std::string name;
    double value = 0;
    double nginx_one = 0;
    double nginx_four = 0;
    std::string unit;
    double ratio_target = 0;
    double limit = 0;
    std::string beside;
};

double ratio(const Figure& f) { return f.nginx_one > 0 ? f.value / f.nginx_one : 0; }
bool met(const Figure& f) {
    if (f.ratio_target > 0) return f.nginx_one > 0 && ratio(f) <= f.ratio_target;
    return f.value <= f.limit;
}

void print_summary(const std::vector<Figure>& figures) {
    fmt::print("\nSummary (nginx measured in this run, on the same fake and processors)\n");
    fmt::print("    {:<52} {:>14} {:>16} {:>16} {:>9}   {}\n", "figure", "Orvel Desktop", "nginx, 1 worker",
               "nginx, 4 workers", "ratio", "target");
    for (const auto& f : figures) {
        std::string target = f.ratio_target > 0 ? fmt::format("ratio ≤ {:.1f}: {}", f.ratio_target, verdict(met(f)))
                             : f.limit > 0      ? fmt::format("≤ {:.0f} {}: {}", f.limit, f.unit, verdict(met(f)))
                                                : std::string("none (for scale)");
        auto cell = [&](double v) {
            return v > 0 ? fmt::format("{:>12.1f} {:<3}", v, f.unit) : fmt::format("{:>16}", "—");
        };
        std::string times = f.nginx_one > 0 ? fmt::format("{:>8.2f}×", ratio(f)) : fmt::format("{:>9}", "—");
        fmt::print("    {:<52} {:>10.1f} {:<3} {} {} {}   {}{}\n", f.name, f.value, f.unit, cell(f.nginx_one),
                   cell(f.nginx_four), times, target, f.beside.empty() ? "" : "; beside " + f.beside);
    }
}

// A server that requests go through, and the process whose processor time
// (its children's included) they cost.
struct Proxy {
    Target target;
    pid_t pid;
};

struct Requests {
    double added_p50 = 0;
    double added_p99 = 0;
    double cpu_per_request = 0;  // µs of the server's processes
};

// `each` requests from each of `n` clients, straight and through each of
// `proxies` in turns, a part at a time: a change of the machine's pace while
// they run falls on all alike. The processor time of each server is counted
// while the requests go through it.
std::vector<Requests> print_requests(asio::io_context& clients, const Target& straight,
                                     const std::vector<Proxy>& proxies, int n, int each) {
    std::vector<double> direct;
    std::vector<std::vector<double>> through(proxies.size());
    std::vector<double> cpu(proxies.size(), 0);
    const int part = std::max(each / k_request_rounds, 1);
    for (int round = 0; round < k_request_rounds; ++round) {
        auto straight_part = run_clients(clients, straight, n, part);
        direct.insert(direct.end(), straight_part.begin(), straight_part.end());
        for (std::size_t i = 0; i < proxies.size(); ++i) {
            const double cpu_before = cpu_micros(proxies[i].pid);
            auto via_part = run_clients(clients, proxies[i].target, n, part);
            cpu[i] += cpu_micros(proxies[i].pid) - cpu_before;
            through[i].insert(through[i].end(), via_part.begin(), via_part.end());
        }
    }
    const double d50 = percentile(direct, 50), d99 = percentile(direct, 99);
    // Every request through a server, warm-up included.
    const double served = static_cast<double>(n) * k_request_rounds * (part + warm_up(part));
    std::vector<Requests> results;
    for (std::size_t i = 0; i < proxies.size(); ++i) {
        const double p50 = percentile(through[i], 50), p99 = percentile(through[i], 99);
        results.push_back({p50 - d50, p99 - d99, cpu[i] / served});
        fmt::print("    {:<18} {:>7} {:>9} {:>8.0f}/{:<8.0f} {:>8.0f}/{:<8.0f} {:>8.0f}/{:<8.0f} {:>10.1f}\n",
                   proxies[i].target.name, n, through[i].size(), d50, d99, p50, p99, p50 - d50, p99 - d99,
                   results.back().cpu_per_request);
    }
    return results;
}

void measure_requests(asio::io_context& clients, const Target& straight, const std::vector<Proxy>& proxies,
                      int count, std::vector<Figure>& figures) {
    fmt::print("(a) non-streamed requests in {} turns: latency in µs (straight to the fake / through a server), "
               "processor time of the server per request; {} processors\n",
               k_request_rounds, usable_cpus());
    fmt::print("    {:<18} {:>7} {:>9} {:>17} {:>17} {:>17} {:>10}\n", "through", "clients", "requests",
               "straight p50/p99", "through p50/p99", "added p50/p99", "cpu µs");
    const int many = std::max(count / 8, 200);
    auto one = print_requests(clients, straight, proxies, 1, count);
    auto thirty_two = print_requests(clients, straight, proxies, k_many_clients, many);
    figures.push_back({"non-streamed, 1 client, added p50", one[0].added_p50, one[1].added_p50, one[2].added_p50,
                       "µs", k_keep_ahead_ratio});
    figures.push_back({"non-streamed, 32 clients, added p50", thirty_two[0].added_p50, thirty_two[1].added_p50,
                       thirty_two[2].added_p50, "µs", k_keep_ahead_ratio});
    figures.push_back({"non-streamed, 32 clients, added p99", thirty_two[0].added_p99, thirty_two[1].added_p99,
                       thirty_two[2].added_p99, "µs", k_tail_ratio});
    figures.push_back({"CPU per 1,000 requests, 32 clients", thirty_two[0].cpu_per_request,
                       thirty_two[1].cpu_per_request, thirty_two[2].cpu_per_request, "ms", k_cpu_ratio});
}

// Each of `figure`'s series (straight first, then the servers') at `p`.
std::vector<double> at(const std::vector<std::vector<double>>& figure, double p) {
    std::vector<double> values;
    for (const auto& series : figure) values.push_back(percentile(series, p));
    return values;
}

void measure_stream(asio::io_context& clients, FakeServer& fake, const Target& straight,
                    const std::vector<Proxy>& proxies, std::vector<Figure>& figures) {
    std::vector<const Target*> paths{&straight};
    for (const auto& proxy : proxies) paths.push_back(&proxy.target);
    const std::size_t count = paths.size();
    std::vector<std::vector<double>> per_chunk(count), first(count), starts(count), paused(count);
    std::vector<int> late(count, 0);
    for (int run = 0; run < k_stream_runs; ++run) {
        for (std::size_t which = 0; which < count; ++which) {
            auto times = asio::co_spawn(clients, paced_stream(*paths[which]), asio::use_future).get();
            auto sent = fake.sent();
            for (int i = 0; i < k_stream_chunks; ++i) per_chunk[which].push_back(micros(times.arrived[i] - sent[i]));
            first[which].push_back(micros(times.arrived[0] - times.asked));
            for (int i = 0; i + 1 < k_stream_chunks; ++i) late[which] += times.arrived[i] > sent[i + 1] ? 1 : 0;
        }
    }
    fmt::print("(b) streamed answer of {} chunks {} µs apart, {} runs each: µs p50/p99\n", k_stream_chunks,
               k_chunk_gap.count(), k_stream_runs);
    for (std::size_t which = 0; which < count; ++which)
        fmt::print("    {:<18} per chunk (left the fake → at the client) {:.0f}/{:.0f}, first chunk (request sent → "
                   "first chunk) {:.0f}/{:.0f}, chunks not yet at the client when the next one left {}\n",
                   paths[which]->name, percentile(per_chunk[which], 50), percentile(per_chunk[which], 99),
                   percentile(first[which], 50), percentile(first[which], 99), late[which]);
    std::vector<double> cpu(count, 0);
    for (int run = 0; run < k_stream_starts; ++run) {
        for (std::size_t which = 0; which < count; ++which) {
            const double cpu_before = which == 0 ? 0 : cpu_micros(proxies[which - 1].pid);
            starts[which].push_back(asio::co_spawn(clients, stream_start(*paths[which]), asio::use_future).get());
            if (which > 0) cpu[which] += cpu_micros(proxies[which - 1].pid) - cpu_before;
        }
    }
    for (int run = 0; run < k_paused_starts; ++run) {
        for (std::size_t which = 0; which < count; ++which) {
            std::this_thread::sleep_for(k_pause);
            paused[which].push_back(asio::co_spawn(clients, stream_start(*paths[which]), asio::use_future).get());
        }
    }
    auto print_starts = [&](std::string_view what, const std::vector<std::vector<double>>& figure) {
        fmt::print("    {}: first chunk µs p50/p99", what);
        for (std::size_t which = 0; which < count; ++which)
            fmt::print("{} {} {:.0f}/{:.0f}", which == 0 ? "" : ",", paths[which]->name,
                       percentile(figure[which], 50), percentile(figure[which], 99));
        fmt::print("\n");
    };
    print_starts(fmt::format("{} brief streams each, a new connection each", k_stream_starts), starts);
    print_starts(fmt::format("{} more each, {} ms after the last request", k_paused_starts, k_pause.count()), paused);
    // Processor time per 1,000 streams in ms is the same number as µs per stream.
    for (auto& c : cpu) c /= k_stream_starts;
    auto chunk50 = at(per_chunk, 50), start50 = at(starts, 50), start99 = at(starts, 99), pause50 = at(paused, 50);
    auto added = [](const std::vector<double>& v, std::size_t which) { return v[which] - v[0]; };
    figures.push_back({"streamed, per chunk, added p50", added(chunk50, 1), added(chunk50, 2), added(chunk50, 3),
                       "µs", k_keep_ahead_ratio});
    figures.push_back({"first chunk of a brief stream (new connection), p50", start50[1], start50[2], start50[3],
                       "µs", k_tail_ratio});
    figures.push_back({"the same, p99", start99[1], start99[2], start99[3], "µs", k_tail_ratio});
    figures.push_back({fmt::format("first chunk after a {} ms pause, p50", k_pause.count()), pause50[1], pause50[2],
                       pause50[3], "µs", k_pause_ratio});
    figures.push_back({"CPU per 1,000 brief streams", cpu[1], cpu[2], cpu[3], "ms", k_cpu_ratio});
    // A chunk held back until the next one comes would be late every time; a
    // few late ones also happen on the straight path when the machine is busy.
    fmt::print("    none held back (no more late chunks than straight): {}\n", verdict(late[1] <= late[0]));
}

void measure_open_streams(asio::io_context& clients, FakeProcess& fake, const Target& through,
                          const ChildProcess& program, std::vector<Figure>& figures) {
    // Each stream holds two descriptors in the server: the phone's connection
    // and the upstream one. A machine whose limit is lower gets fewer streams,
    // and the memory for 10,000 is projected from them.
    int streams = k_open_streams;
    long limit = program.open_file_limit();
    if (limit > 0 && 2L * streams + 200 > limit) streams = static_cast<int>((limit - 200) / 2);
    double before = program.memory_mib("VmRSS");
    auto opened = std::make_shared<std::atomic<int>>(0);
    std::vector<std::future<void>> running;
    for (int i = 0; i < streams; ++i) {
        asio::ip::address_v4 source(0x7F000002u + static_cast<unsigned>(i / k_streams_per_address));
        running.push_back(asio::co_spawn(clients, held_stream(through, source, opened), asio::use_future));
    }
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (*opened < streams && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double with_streams = program.memory_mib("VmRSS");
    fake.release();
    int ended = 0;
    std::string first_error;
    for (auto& s : running) {
        if (s.wait_for(std::chrono::seconds(60)) != std::future_status::ready) break;
        try {
            s.get();
            ++ended;
        } catch (const std::exception& e) {
            if (first_error.empty()) first_error = e.what();
        }
    }
    double per_stream_kib = (with_streams - before) * 1024.0 / std::max(streams, 1);
    double at_target_mb = (before + (with_streams - before) * k_open_streams / std::max(streams, 1)) * 1.048576;
    fmt::print("(c) {} streams open at once through the program from {} loopback addresses ({} had their first chunk, "
               "{} ended cleanly): {}\n",
               streams, (streams + k_streams_per_address - 1) / k_streams_per_address, opened->load(), ended,
               verdict(opened->load() == streams && ended == streams));
    if (!first_error.empty()) fmt::print("    first failure: {}\n", first_error);
    fmt::print("    resident memory {:.1f} MiB (before {:.1f} MiB, +{:.1f} KiB a stream; peak so far {:.1f} MiB)\n",
               with_streams, before, per_stream_kib, program.memory_mib("VmHWM"));
    if (streams < k_open_streams)
        fmt::print("    only {} streams fit this machine's open-file limit ({}); figure for {} projected\n", streams,
                   limit, k_open_streams);

    // The floor: what the upstream transfers alone cost in libcurl.
    FakeProcess upstream;
    ChildProcess alone({"--curl-streams", std::to_string(streams), std::to_string(upstream.port())});
    std::istringstream curl_memory(alone.published("curl-memory", 1500));
    double curl_before = 0, curl_with = 0;
    int curl_seen = 0;
    curl_memory >> curl_before >> curl_with >> curl_seen;
    double curl_kib = (curl_with - curl_before) * 1024.0 / std::max(streams, 1);
    fmt::print("    libcurl alone holding {} such requests open in a process of its own (one multi handle, the "
               "program's buffer sizes; {} had their first chunk): +{:.1f} KiB a transfer\n",
               streams, curl_seen, curl_kib);
    figures.push_back({"memory per open stream", per_stream_kib, 0, 0, "KiB", 0, k_stream_kib,
                       fmt::format("libcurl alone {:.1f} KiB", curl_kib)});
    figures.push_back({fmt::format("resident with {} open streams", k_open_streams), at_target_mb, 0, 0, "MB", 0,
                       k_open_streams_mb});
}

// The program's server and nginx with one and with four workers in front of
// one fake upstream.
struct ServedFake {
    explicit ServedFake(unsigned short upstream)
        : program_port(free_port()),
          nginx_one_port(free_port()),
          nginx_four_port(free_port()),
          program(program_port, upstream),
          nginx_one(nginx_one_port, upstream, 1),
          nginx_four(nginx_four_port, upstream, 4) {}
    std::vector<Proxy> proxies() const {
        return {{{"the program", program_port, "ollama/"}, program.pid()},
                {{"nginx, 1 worker", nginx_one_port, ""}, nginx_one.pid()},
                {{"nginx, 4 workers", nginx_four_port, ""}, nginx_four.pid()}};
    }
    unsigned short program_port;
    unsigned short nginx_one_port;
    unsigned short nginx_four_port;
    ServerProcess program;
    NginxProcess nginx_one;
    NginxProcess nginx_four;
};

// An io_context run by its own threads until this goes, also when a
// measurement throws.
class Runner {
public:
    explicit Runner(int threads) : m_guard(asio::make_work_guard(m_io)) {
        for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { m_io.run(); });
    }
    ~Runner() {
        m_guard.reset();
        m_io.stop();
        for (auto& t : m_threads) t.join();
    }
    asio::io_context& io() { return m_io; }

private:
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::vector<std::thread> m_threads;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--fake") return fake_upstream();
    if (argc == 4 && std::string_view(argv[1]) == "--serve")
        return serve(static_cast<unsigned short>(std::stoi(argv[2])), static_cast<unsigned short>(std::stoi(argv[3])));
    if (argc == 4 && std::string_view(argv[1]) == "--curl-streams")
        return curl_streams(std::stoi(argv[2]), static_cast<unsigned short>(std::stoi(argv[3])));
    int count = argc > 1 ? std::stoi(argv[1]) : 4000;
    std::string sections = argc > 2 ? argv[2] : "abc";
    std::vector<Figure> figures;
    try {
        raise_open_file_limit();
        Runner clients(2);
        Target straight{"straight", 0, ""};
        if (sections.find('a') != std::string::npos) {
            Runner fake_runner(k_fake_threads);
            FakeServer fake(fake_runner.io());
            ServedFake served(fake.port());
            fmt::print("Chat pass-through: fake upstream 127.0.0.1:{} ({} threads), Orvel Desktop's server "
                       "127.0.0.1:{}, nginx 127.0.0.1:{} (1 worker) and 127.0.0.1:{} (4 workers)\n",
                       fake.port(), k_fake_threads, served.program_port, served.nginx_one_port,
                       served.nginx_four_port);
            straight.port = fake.port();
            measure_requests(clients.io(), straight, served.proxies(), count, figures);
        }
        if (sections.find('b') != std::string::npos) {
            Runner fake_runner(1);
            FakeServer fake(fake_runner.io());
            ServedFake served(fake.port());
            straight.port = fake.port();
            // As a program that has served for a while: every connection loop
            // has its thread and its upstream connections.
            for (const auto& proxy : served.proxies()) run_clients(clients.io(), proxy.target, k_warm_clients, 20);
            measure_stream(clients.io(), fake, straight, served.proxies(), figures);
        }
        if (sections.find('c') != std::string::npos) {
            FakeProcess held_upstream;
            // A fresh server: what the figures above left in it does not count here.
            unsigned short held_port = free_port();
            ServerProcess program_for_streams(held_port, held_upstream.port());
            Target held{"the program", held_port, "ollama/"};
            measure_open_streams(clients.io(), held_upstream, held, program_for_streams, figures);
        }
    } catch (const std::exception& e) {
        std::cerr << "chat_bench: " << e.what() << "\n";
        return 1;
    }
    print_summary(figures);
    return 0;
}
