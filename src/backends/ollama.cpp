#include "backends/ollama.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_io.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "platform/end_programs.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "api/guard.hpp"
#include "app/activity_log.hpp"
#include "app/settings_store.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// Ollama's list of loaded models is a few kilobytes; anything far larger
// isn't that list, and isn't held in memory to find out.
constexpr std::size_t k_ps_body_limit = 4 * 1024 * 1024;
// Enough bytes for the 300 characters the phone is shown of a refusal.
constexpr std::size_t k_refusal_body_limit = 4 * k_ollama_said_chars;

// The names of the entries of `dir`, as the file system has them; none when
// it can't be listed (a plain file, a missing folder).
std::vector<fs::path> entry_names(const fs::path& dir) {
    std::vector<fs::path> names;
    std::error_code ec;
    fs::directory_iterator entries(dir, ec);
    if (ec) return names;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) names.push_back(entries->path().filename());
    return names;
}

// Reads the body of `upstream` until it ends, or until it holds more than
// `limit` bytes, which are given as they are; fails when the transfer fails.
Task<Result<std::string>> read_at_most(std::unique_ptr<http::ResponseStream> upstream, std::size_t limit) {
    std::string body;
    while (body.size() <= limit) {
        auto piece = co_await upstream->next();
        if (!piece) co_return tl::unexpected(piece.error());
        if (!*piece) break;
        body += **piece;
    }
    co_return body;
}

std::string base_of(const SettingsStore& settings) { return ollama_base(settings.snapshot().ollama_url); }

http::Response running_answer(bool running) { return http::json_response(200, nlohmann::json{{"running", running}}); }

// The load route's own error answer: no "type", and not logged, unlike the
// common error answer of the other routes.
http::Response load_refusal(std::string message) {
    return http::json_response(502, nlohmann::json{{"error", {{"message", std::move(message)}}}});
}

// The desktop app that Ollama's installer puts in the user's programs folder.
// The folder always comes from the platform's known folders: a missing
// variable must never turn it into a relative path, which would start
// whatever lies under the working folder.
fs::path ollama_desktop_app() {
    return platform::local_data_dir() / "Programs" / "Ollama" / platform::program_file_name("ollama app");
}

// The desktop app when it is installed, else the server from PATH; neither is
// waited for.
Result<void> start_ollama() {
    std::error_code ec;
    fs::path app = ollama_desktop_app();
    if (fs::exists(app, ec)) return platform::start_detached({app.string()});
    return platform::start_detached({"ollama", "serve"});
}

// The desktop app (which keeps a server running) and the server itself.
void end_ollama_programs() {
    for (std::string_view stem : {"ollama app", "ollama"}) {
        // Nothing running is the usual case and nothing to report.
        (void)platform::end_programs_named(platform::program_file_name(stem));
    }
}

// Up to 20 probes, each miss followed by a pause on the program's clock.
Task<void> wait_until_running(BackendDeps deps) {
    for (int probe = 0; probe < k_ollama_start_probes; ++probe) {
        bool running = co_await ollama_running(deps.settings, deps.client);
        if (running) co_return;
        co_await deps.clock->wait_ms(k_ollama_probe_pause_ms);
    }
}

}  // namespace

std::string ollama_base(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

std::optional<fs::path> ollama_model_dir() {
    // An empty value counts as unset, as Ollama reads it: taken as a folder
    // it would name wherever this program happens to run.
    const char* models = std::getenv("OLLAMA_MODELS");
    if (models != nullptr && *models != '\0') return fs::path(models);
    auto home = platform::profile_dir();
    if (!home) return std::nullopt;
    return *home / ".ollama" / "models";
}

std::vector<std::string> installed_ollama_models(const std::optional<fs::path>& model_dir) {
    std::vector<std::string> models;
    if (!model_dir) return models;
    fs::path library = *model_dir / "manifests" / k_ollama_registry_folder / "library";
    for (const auto& model : entry_names(library)) {
        // Decoded only for the answer: the folder is found by its own bytes.
        for (const auto& tag : entry_names(library / model))
            models.push_back(decode_lossy(model.string()) + ":" + decode_lossy(tag.string()));
    }
    std::sort(models.begin(), models.end());
    return models;
}

Task<bool> ollama_running(std::shared_ptr<SettingsStore> settings, std::shared_ptr<http::Client> client) {
    http::ClientRequest probe;
    probe.url = base_of(*settings) + "/api/version";
    probe.timeout = k_ollama_probe_timeout;
    // The status is the answer: the stream is dropped before its body is read.
    auto opened = co_await client->open(std::move(probe));
    if (!opened) co_return false;
    int status = (*opened)->status();
    co_return status >= 200 && status <= 299;
}

Task<http::Reply> get_ollama(BackendDeps deps, http::Request) {
    bool running = co_await ollama_running(deps.settings, deps.client);
    auto list = [] { return installed_ollama_models(ollama_model_dir()); };
    auto models = co_await run_blocking(std::move(list));
    co_return http::json_response(200, nlohmann::json{{"models", std::move(models)}, {"running", running}});
}

Task<http::Reply> get_ollama_ps(BackendDeps deps, http::Request) {
    http::ClientRequest ask;
    ask.url = base_of(*deps.settings) + "/api/ps";
    ask.timeout = k_ollama_ps_timeout;
    auto opened = co_await deps.client->open(std::move(ask));
    if (opened) {
        // Whatever Ollama's status, a JSON answer is what it has to say.
        auto body = co_await read_at_most(std::move(*opened), k_ps_body_limit);
        if (body && body->size() <= k_ps_body_limit) {
            if (auto doc = http::parse_json_text(*body)) co_return http::json_response(200, *doc);
        }
    }
    co_return http::json_response(200, nlohmann::json{{"models", nlohmann::json::array()}});
}

Task<http::Reply> post_ollama_start(BackendDeps deps, http::Request) {
    auto start = [] { return start_ollama(); };
    auto started = co_await run_blocking(std::move(start));
    deps.log->info(started ? "Started Ollama for the phone" : "Couldn't start Ollama");
    co_await wait_until_running(deps);
    bool running = co_await ollama_running(deps.settings, deps.client);
    co_return running_answer(running);
}

Task<http::Reply> post_ollama_stop(BackendDeps deps, http::Request) {
    auto end = [] { end_ollama_programs(); };
    co_await run_blocking(std::move(end));
    deps.log->info("Stopped Ollama for the phone");
    co_await deps.clock->wait_ms(k_ollama_stop_settle_ms);
    bool running = co_await ollama_running(deps.settings, deps.client);
    co_return running_answer(running);
}

Task<http::Reply> post_ollama_load(BackendDeps deps, http::Request request) {
    nlohmann::json body = std::move(request.json);
    std::string model = json_text_or(body, "model");
    // Only the JSON value false unloads; a missing or odd "on" loads.
    bool on = !(body.is_object() && body.contains("on") && body["on"].is_boolean() && !body["on"].get<bool>());

    http::ClientRequest load;
    load.method = "POST";
    load.url = base_of(*deps.settings) + "/api/generate";
    load.headers.add("content-type", "application/json");
    load.body = nlohmann::json{{"keep_alive", on ? -1 : 0}, {"model", model}, {"stream", false}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    load.timeout = k_ollama_load_timeout;
    auto opened = co_await deps.client->open(std::move(load));
    if (!opened) co_return load_refusal("Ollama isn't running on this PC.");
    int status = (*opened)->status();
    if (status < 200 || status > 299) {
        auto said = co_await read_at_most(std::move(*opened), k_refusal_body_limit);
        std::string text = take_chars(decode_lossy(said.value_or("")), k_ollama_said_chars);
        co_return load_refusal(fmt::format("Ollama said: {}", text));
    }
    deps.log->info(fmt::format("{} {} for the phone", on ? "Loaded" : "Unloaded", model));
    co_return http::json_response(200, nlohmann::json{{"ok", true}});
}

}  // namespace orvel
