#include "program/setup.hpp"

#include <cstdio>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "program/app_main.hpp"
#include "links/bridge.hpp"
#include "links/inbox.hpp"
#include "app/codes.hpp"
#include "core/async.hpp"
#include "http/client.hpp"
#include "app/identity.hpp"
#include "update/keep_running.hpp"
#include "platform/private_folder.hpp"
#include "platform/secrets.hpp"
#include "platform/unicode.hpp"
#include "program/routes.hpp"
#include "api/deps.hpp"
#include "api/server.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "history/deps.hpp"
#include "history/text_copies.hpp"
#include "backends/deps.hpp"
#include "backends/models.hpp"
#include "chat/completions.hpp"
#include "chat/deps.hpp"
#include "desktop/chat_backends.hpp"
#include "desktop/claude_code/replies.hpp"
#include "desktop/claude_desktop/memory.hpp"
#include "desktop/model_probes.hpp"
#include "update/update.hpp"

namespace orvel {

// The state's way to the window. It is cut when the event loop ends, so a
// task or blocking job that logs while the process ends never reaches a shell
// that is being destroyed.
class ShellEvents final : public EventSink {
public:
    explicit ShellEvents(Shell& shell) : m_shell(&shell), m_listening(shell.listening()) {}

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(m_lock);
        if (m_shell != nullptr) m_shell->emit(event, payload);
    }

    bool listening() const override { return m_listening; }

    void close() {
        std::lock_guard lock(m_lock);
        m_shell = nullptr;
    }

private:
    std::mutex m_lock;
    Shell* m_shell;
    const bool m_listening;
};

namespace {

Runtime& program_runtime() {
    // Never destroyed: see the note in setup.hpp.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

// Runs `job` once on the blocking pool; what escapes it is reported, not lost.
template <class Job>
void start_blocking_job(const char* name, Job job) {
    asio::post(blocking_pool(), [name, job = std::move(job)]() mutable {
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Orvel Desktop: task %s ended with an error: %s\n", name, e.what());
        } catch (...) {
            std::fprintf(stderr, "Orvel Desktop: task %s ended with an unknown error\n", name);
        }
    });
}

// How long after the set-up the libraries are opened: after the server's
// first answers, which come sooner when nothing else is loading (bench/start
// on two cores: opened as soon as the server listened, the first answer came
// 10 ms later than with this wait, 20 ms on a busy machine).
constexpr std::int64_t k_library_load_delay_ms = 150;

// The libraries that outgoing requests and text past ASCII need are opened on
// the pool, off the path to the program's first answer. A request that comes
// sooner opens its library itself, on the pool as well; a text waits where it
// is.
Task<void> load_libraries_in_background(std::shared_ptr<AppState> state) {
    co_await state->clock->wait_ms(k_library_load_delay_ms);
    auto load = [state] {
        if (auto loaded = state->client->load(); !loaded)
            state->log().add("err", fmt::format("Requests to other computers will fail: {}", loaded.error()));
        if (auto loaded = platform::load_unicode(); !loaded)
            state->log().add("err", fmt::format("Names are compared in plain ASCII only: {}", loaded.error()));
    };
    co_await run_blocking(std::move(load));
}

bool has_pixels(const AppIcon& icon) {
    return icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t(icon.width) * icon.height * 4;
}

}  // namespace

Result<void> app_setup(Shell& shell, Program& program) { return app_setup(shell, program_setup_options(), program); }

SetupOptions program_setup_options() {
    SetupOptions options{&program_runtime(), platform::user_secret_protector(), started_minimized()};
    options.start_server = [](asio::any_io_executor ex, const Program& program) {
        restart_server(std::move(ex), server_deps(program.state), server_routes(program.state, program.stores));
    };
    options.start_bridge = [](asio::any_io_executor ex, const Program& program) {
        restart_bridge(bridge_deps(program.state), std::move(ex));
    };
    options.open_libraries = [](asio::any_io_executor ex, const Program& program) {
        spawn_task(std::move(ex), load_libraries_in_background(program.state), "load_libraries");
    };
    options.start_model_refresh = [](asio::any_io_executor ex, const Program& program) {
        spawn_task(std::move(ex), refresh_model_list(backend_deps(program.state)), "refresh_model_list");
    };
    return options;
}

Result<void> app_setup(Shell& shell, const SetupOptions& options, Program& program) {
    ORVEL_CHECK(options.runtime != nullptr && options.secrets != nullptr && options.start_server &&
                options.start_bridge);
    const platform::SecretProtector& secrets = *options.secrets;

    // The folder always has a name here: the platform layer falls back to
    // ~/.config. The first file written creates it.
    const auto dir = shell.app_data_dir();
    // The folder is the program's own, and so is all it holds: earlier
    // versions left some of it readable by every account of the PC (the
    // devices list, the phone's chats and their folder). Two levels: the
    // stores and the files of the folders kept beside them.
    platform::keep_to_user(dir, 2);
    auto loaded = load_settings(dir / k_settings_file, secrets);
    apply_identity_file(dir / k_identity_file, loaded.settings, secrets);

    auto events = std::make_shared<ShellEvents>(shell);
    // The client registers its connections to our own server, which then
    // leaves them out of its per-address share.
    auto own_connections = std::make_shared<http::OwnConnections>();
    http::ClientOptions client_options;
    client_options.own_connections = own_connections;
    auto state = make_app_state(events, dir / k_settings_file, http::build_http_client(std::move(client_options)),
                                std::move(loaded.settings), options.secrets, options.clock);
    state->own_connections = own_connections;
    state->endpoints = options.endpoints;
    if (options.desktop) state->desktop = *options.desktop;
    state->claude_probes = desktop::claude_model_probes(state->desktop, state->clock);
    if (loaded.problem) state->log().add("err", *loaded.problem);
    // The file holds the record as loaded and completed from now on. A full
    // disk doesn't hold the start: the failure is logged, and the program
    // runs on the record it read.
    (void)state->settings().save();

    program.state = state;
    program.stores = make_program_stores(*state);
    program.runtime = options.runtime;
    program.events = events;
    program.restart_server = [start = options.start_server, ex = options.runtime->executor(), &program] {
        start(ex, program);
    };
    program.restart_bridge = [start = options.start_bridge, ex = options.runtime->executor(), &program] {
        start(ex, program);
    };
    // The window's chat has a Claude Desktop memory of its own: it offers no
    // Claude Desktop agent, and typing into that app is serialised by the
    // program's one hold on it whoever types.
    program.ask_chat = window_chat(chat_deps(state, program_chat_backends(state, std::make_shared<desktop::ClaudeDesktopMemory>(),
                                                                          program.stores.window_hands,
                                                                          program.stores.cli_launches)));

    adopt_machine_pc_id(*state);

    // What runs for the life of the program, in this order, each given the
    // state: the local API server, the relay bridge, the background tasks.
    // Starting only queues them.
    options.start_server(options.runtime->executor(), program);
    if (options.open_libraries) options.open_libraries(options.runtime->executor(), program);
    options.start_bridge(options.runtime->executor(), program);
    start_background_tasks(shell, *options.runtime, program);
    if (options.start_model_refresh) options.start_model_refresh(options.runtime->executor(), program);

    auto tray = shell.add_tray(make_tray_icon(shell.context()));
    if (!tray) return tl::unexpected(tray.error());

    if (!options.minimized) show_main_window(shell);
    return {};
}

void app_finish(Program& program) {
    if (program.events) program.events->close();
    // The `claude` children would otherwise outlive the program, unwatched.
    if (program.stores.cli_launches) program.stores.cli_launches->end_all();
    if (program.runtime) program.runtime->stop();
}

AppStart program_start(Program& program, ShellFactory make_shell, std::function<SetupOptions()> options) {
    AppStart start;
    start.make_shell = std::move(make_shell);
    start.setup = [&program, options = std::move(options)](Shell& shell) {
        return app_setup(shell, options(), program);
    };
    start.on_command = program_command_hook(program);
    start.finish = [&program](Shell&) { app_finish(program); };
    return start;
}

void adopt_machine_pc_id(AppState& state) { adopt_machine_pc_id(state, machine_pc_id()); }

void adopt_machine_pc_id(AppState& state, const std::string& derived) {
    if (derived.empty()) return;
    bool adopted = state.settings().change_if([&](Settings& settings) {
        if (!settings.pc_id.empty()) return false;
        settings.pc_id = derived;
        return true;
    });
    if (adopted) state.log().info(fmt::format("This PC is now known as {}", derived));
}

void start_background_tasks(Shell& shell, Runtime& runtime, const Program& program) {
    const auto& state = program.state;
    // In this order: chat_text_loop (the text copies of chats), keep_running_fix,
    // auto_update_task; the set-up step then starts one model refresh.
    auto sources = claude_chat_sources(hold(state, state->settings()), program.stores.transcripts);
    spawn_task(runtime.executor(), chat_text_loop(text_copy_deps(state), std::move(sources)), "chat_text_loop");
    start_blocking_job("keep_running_fix", [state] { keep_running_fix(state->settings(), state->log()); });
    // Files left half-received by an earlier run.
    start_blocking_job("clear_stale_arrivals", [now = state->clock->now_ms()] { clear_stale_arrivals(inbox_dir(), now); });
    // The shell outlives the task: the runtime stops before the shell goes.
    auto updates = update_deps(state, program.stores.update_installs);
    spawn_task(runtime.executor(), auto_update_task(std::move(updates), [&shell] { shell.exit(0); }),
               "auto_update_task");
}

TrayIcon make_tray_icon(const AppContext& context) {
    if (!has_pixels(context.default_window_icon)) check_failed("app icon", __FILE__, __LINE__);
    TrayIcon tray;
    tray.id = std::string(k_tray_id);
    tray.icon = context.default_window_icon;
    tray.tooltip = std::string(k_tray_tooltip);
    tray.menu = {{std::string(k_tray_open), std::string(k_tray_open_text)},
                 {std::string(k_tray_quit), std::string(k_tray_quit_text)}};
    tray.menu_on_left_click = false;
    tray.on_menu = on_tray_menu;
    tray.on_icon = on_tray_icon;
    return tray;
}

void on_tray_menu(Shell& shell, const std::string& item_id) {
    if (item_id == k_tray_open) show_main_window(shell);
    else if (item_id == k_tray_quit) shell.exit(0);
}

void on_tray_icon(Shell& shell, const TrayIconEvent& event) {
    using E = TrayIconEvent;
    if (event.kind == E::Kind::click && event.button == E::Button::left && event.state == E::State::up)
        show_main_window(shell);
}

}  // namespace orvel
