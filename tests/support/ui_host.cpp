// The window's page in an ordinary browser, against the real program: serves
// the web front end on 127.0.0.1 at a port the system picks, and carries the
// page's command calls to the program's own dispatcher and its events back
// to the page. The program runs whole (state from HOME, the local API server
// on 127.0.0.1, the background tasks), with every outside service pointed at
// a loopback port where nobody listens. A test-only program, never installed.
//
//   orvel_ui_host [--ui DIR]
//
// Serves the files of DIR (the source ui/ folder, so that a change there
// needs no rebuild), or without it the copy built into the program. Once it
// listens it prints one line {"url": …, "token": …}; the command channel
// answers only requests that carry the token in the header x-orvel-host-token:
//
//   POST /__host/invoke  {"command": name, "args": {…}}
//        → {"value": …} or {"error": text}, as the window's own bridge answers
//   GET  /__host/events?after=N
//        → {"next": M, "events": [{"event": name, "payload": …}, …]}, the
//          events numbered N and later, waiting up to 20 s for the first;
//          after=-1 gives no event, only where the numbering stands now.
//
// It runs until it is killed.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "program/routes.hpp"
#include "api/deps.hpp"
#include "api/server.hpp"
#include "program/app_main.hpp"
#include "program/setup.hpp"
#include "commands/context.hpp"
#include "commands/dispatcher.hpp"
#include "core/crypto.hpp"
#include "shell/embedded_ui.hpp"

namespace orvel {
namespace {

constexpr std::string_view k_token_header = "x-orvel-host-token";
constexpr std::size_t k_events_kept = 1000;
constexpr std::size_t k_largest_call = 4 << 20;
constexpr auto k_event_wait = std::chrono::seconds(20);
// Longer than any command of the window takes against services that refuse
// at once; a command still running then is answered as failed.
constexpr auto k_command_wait = std::chrono::seconds(120);

// Every outside address on a loopback port where nobody listens: whatever a
// command or a background task reaches for, nothing leaves the machine.
Endpoints loopback_endpoints() {
    const std::string nowhere = "http://127.0.0.1:9";
    Endpoints e;
    e.openai_api = nowhere;
    e.chatgpt_issuer = nowhere;
    e.chatgpt_backend = nowhere;
    e.google_authorize = nowhere + "/o/oauth2/v2/auth";
    e.google_token = nowhere + "/token";
    e.google_userinfo = nowhere + "/oauth2/v2/userinfo";
    e.google_drive = nowhere + "/drive/v3";
    e.geocoder = nowhere;
    e.router = nowhere;
    e.web_map = nowhere;
    e.maker_site = nowhere;
    e.relay = nowhere + "/bridge";
    e.update_feed = nowhere + "/downloads/desktop.json";
    e.allow_loopback_http = true;
    return e;
}

// The events the program sent to the window, numbered from 0, the last
// k_events_kept of them; a page asks for those after the last it saw.
class EventQueue {
public:
    void push(std::string_view event, const nlohmann::ordered_json& payload) {
        {
            std::lock_guard lock(m_lock);
            m_events.push_back(nlohmann::ordered_json{{"event", event}, {"payload", payload}});
            if (m_events.size() > k_events_kept) m_events.pop_front();
            ++m_next;
        }
        m_changed.notify_all();
    }

    nlohmann::ordered_json after(long long first) {
        std::unique_lock lock(m_lock);
        auto events = nlohmann::ordered_json::array();
        if (first < 0) return {{"next", m_next}, {"events", events}};
        m_changed.wait_for(lock, k_event_wait, [&] { return m_next > first; });
        long long oldest = m_next - static_cast<long long>(m_events.size());
        for (long long n = std::max(first, oldest); n < m_next; ++n) events.push_back(m_events[static_cast<std::size_t>(n - oldest)]);
        return {{"next", m_next}, {"events", events}};
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<nlohmann::ordered_json> m_events;
    long long m_next = 0;
};

// The shell of this program: no window, an event loop of its own on the main
// thread (where the window's commands run, as they do under the real shell),
// and the page's channel served over HTTP.
class HostShell final : public Shell {
public:
    HostShell(ShellParts parts, std::filesystem::path ui_dir)
        : Shell(std::move(parts)), m_ui_dir(std::move(ui_dir)), m_token(to_hex(random_bytes(16))) {}

    void unminimize(std::string_view) override {}
    void show(std::string_view) override {}
    void hide(std::string_view) override {}
    void focus(std::string_view) override {}
    Result<void> add_tray(TrayIcon) override { return {}; }
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override { m_events.push(event, payload); }
    bool has_display() const override { return false; }

    void exit(int code) override {
        post([this, code] {
            m_exit_code = code;
            m_running = false;
        });
    }

    int run() override {
        run_setup();
        auto port = serve();
        if (!port) {
            std::fprintf(stderr, "orvel_ui_host: %s\n", port.error().c_str());
            return 1;
        }
        nlohmann::json ready{{"url", fmt::format("http://127.0.0.1:{}/", *port)}, {"token", m_token}};
        std::printf("%s\n", ready.dump().c_str());
        std::fflush(stdout);
        while (m_running) next_job()();
        m_server.stop();
        if (m_serving.joinable()) m_serving.join();
        return m_exit_code;
    }

private:
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(m_jobs_lock);
            m_jobs.push_back(std::move(job));
        }
        m_jobs_changed.notify_one();
    }

    std::function<void()> next_job() {
        std::unique_lock lock(m_jobs_lock);
        m_jobs_changed.wait(lock, [&] { return !m_jobs.empty(); });
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        return job;
    }

    Result<int> serve() {
        m_server.new_task_queue = [] { return new httplib::ThreadPool(32); };
        m_server.set_payload_max_length(k_largest_call);
        m_server.set_read_timeout(10, 0);
        m_server.set_write_timeout(10, 0);
        m_server.set_keep_alive_timeout(5);
        m_server.Post("/__host/invoke", [this](const httplib::Request& q, httplib::Response& r) { invoke(q, r); });
        m_server.Get("/__host/events", [this](const httplib::Request& q, httplib::Response& r) { events(q, r); });
        m_server.Get(".*", [this](const httplib::Request& q, httplib::Response& r) { file(q, r); });
        int port = m_server.bind_to_any_port("127.0.0.1");
        if (port <= 0) return fail("can't listen on 127.0.0.1");
        m_serving = std::thread([this] { m_server.listen_after_bind(); });
        return port;
    }

    bool allowed(const httplib::Request& q, httplib::Response& r) {
        if (constant_time_equal(q.get_header_value(std::string(k_token_header)), m_token)) return true;
        r.status = 403;
        r.set_content("wrong or missing token", "text/plain");
        return false;
    }

    // One call of the page, answered as the window's own bridge answers it.
    void invoke(const httplib::Request& q, httplib::Response& r) {
        if (!allowed(q, r)) return;
        auto message = nlohmann::json::parse(q.body, nullptr, false);
        if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
            r.set_content(nlohmann::json{{"error", "the window sent an unreadable command"}}.dump(), "application/json");
            return;
        }
        auto answer = std::make_shared<std::promise<std::string>>();
        auto answered = answer->get_future();
        std::string command = message["command"];
        nlohmann::json args = message.value("args", nlohmann::json::object());
        post([this, command, args, answer] {
            dispatch_command(command, args, [answer](Result<nlohmann::ordered_json> result) {
                auto envelope = result ? nlohmann::ordered_json{{"value", *result}}
                                       : nlohmann::ordered_json{{"error", result.error()}};
                answer->set_value(envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            });
        });
        if (answered.wait_for(k_command_wait) != std::future_status::ready) {
            r.set_content(nlohmann::json{{"error", "Command " + command + " did not answer in time"}}.dump(),
                          "application/json");
            return;
        }
        r.set_content(answered.get(), "application/json");
    }

    void events(const httplib::Request& q, httplib::Response& r) {
        if (!allowed(q, r)) return;
        long long after = -1;
        try {
            after = std::stoll(q.get_param_value("after"));
        } catch (const std::exception&) {
            r.status = 400;
            return;
        }
        r.set_content(m_events.after(after).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      "application/json");
    }

    void file(const httplib::Request& q, httplib::Response& r) {
        std::string path = q.path == "/" ? "/index.html" : q.path;
        auto served = m_ui_dir.empty() ? serve_ui_file(context().ui_files, path) : read_ui_file(path);
        if (!served) {
            r.status = 404;
            return;
        }
        r.set_header("cache-control", "no-store");
        r.set_content(served->body, served->content_type);
    }

    // A file of the folder, and nothing outside it.
    Result<ServedFile> read_ui_file(const std::string& path) const {
        auto name = std::filesystem::path(path).relative_path().lexically_normal();
        if (name.empty() || *name.begin() == "..") return fail("outside the folder");
        std::ifstream in(m_ui_dir / name, std::ios::binary);
        if (!in || std::filesystem::is_directory(m_ui_dir / name)) return fail("no such file");
        std::ostringstream body;
        body << in.rdbuf();
        return ServedFile{std::string(ui_content_type(path)), body.str()};
    }

    std::filesystem::path m_ui_dir;
    std::string m_token;
    EventQueue m_events;
    httplib::Server m_server;
    std::thread m_serving;
    std::mutex m_jobs_lock;
    std::condition_variable m_jobs_changed;
    std::deque<std::function<void()>> m_jobs;
    // Read and written on the main thread only.
    bool m_running = true;
    int m_exit_code = 0;
};

}  // namespace
}  // namespace orvel

int main(int argc, char** argv) {
    std::filesystem::path ui_dir;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string_view(argv[i]) == "--ui") ui_dir = std::filesystem::absolute(argv[i + 1]);

    orvel::Program program;
    auto make_shell = [ui_dir](orvel::ShellParts parts) -> orvel::Result<std::unique_ptr<orvel::Shell>> {
        return std::unique_ptr<orvel::Shell>(std::make_unique<orvel::HostShell>(std::move(parts), ui_dir));
    };
    auto options = [] {
        auto options = orvel::program_setup_options();
        options.endpoints = orvel::loopback_endpoints();
        // The local API on loopback only: the test's machine may be on a network.
        options.start_server = [](orvel::asio::any_io_executor ex, const orvel::Program& program) {
            auto routes = orvel::server_routes(program.state, program.stores);
            orvel::restart_server(std::move(ex), server_deps(program.state), std::move(routes), "127.0.0.1");
        };
        return options;
    };
    // The window's commands as the program's own wiring answers them.
    auto start = orvel::program_start(program, make_shell, options);
    return orvel::app_main(start);
}
