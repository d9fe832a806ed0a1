#include "app/state.hpp"

#include <ctime>

#include <fmt/chrono.h>

#include "core/json_io.hpp"
#include "core/text.hpp"
#include "platform/secrets.hpp"

namespace orvel {
namespace {

std::string local_time_text(std::int64_t ms) {
    std::tm parts{};
    // fmt reads the local time the way each platform allows; a time it can't
    // place shows as midnight.
    try {
        parts = fmt::localtime(static_cast<std::time_t>(ms / 1000));
    } catch (const fmt::format_error&) {
    }
    return fmt::format("{:%H:%M:%S}", parts);
}

void emit(AppState& state, std::string_view event, const nlohmann::ordered_json& payload) {
    if (!state.handle) return;
    // A window that can't be reached simply misses the event.
    try {
        state.handle->emit(event, payload);
    } catch (...) {
    }
}

}  // namespace

std::shared_ptr<AppState> make_app_state(std::shared_ptr<EventSink> handle, std::filesystem::path settings_path,
                                         std::shared_ptr<http::Client> client, Settings settings,
                                         std::shared_ptr<platform::SecretProtector> secrets,
                                         std::shared_ptr<Clock> clock) {
    auto state = std::make_shared<AppState>();
    state->handle = std::move(handle);
    state->settings_path = std::move(settings_path);
    state->client = std::move(client);
    state->settings = std::move(settings);
    state->secrets = secrets ? std::move(secrets) : platform::user_secret_protector();
    if (clock) state->clock = std::move(clock);
    return state;
}

Settings settings_snapshot(const AppState& state) {
    std::lock_guard lock(state.settings_lock);
    return state.settings;
}

void change_settings(AppState& state, const std::function<void(Settings&)>& change) {
    {
        std::lock_guard lock(state.settings_lock);
        change(state.settings);
    }
    write_settings(state);
    emit_state_changed(state);
}

void log_line(AppState& state, std::string_view kind, std::string_view text) {
    // Outside text may carry invalid UTF-8; the window's JSON can't.
    LogEntry entry{local_time_text(state.clock->now_ms()), std::string(kind), decode_lossy(text)};
    {
        std::lock_guard lock(state.log_lock);
        state.log_entries.push_back(entry);
        while (state.log_entries.size() > k_log_limit) state.log_entries.pop_front();
    }
    emit(state, "log", log_entry_json(entry));
}

void log_info(AppState& state, std::string_view text) { log_line(state, "info", text); }

void emit_state_changed(AppState& state) { emit(state, "state-changed", nullptr); }

nlohmann::ordered_json log_entry_json(const LogEntry& entry) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["time"] = entry.time;
    o["kind"] = entry.kind;
    o["text"] = entry.text;
    return o;
}

std::vector<LogEntry> log_entries_copy(AppState& state) {
    std::lock_guard lock(state.log_lock);
    return {state.log_entries.begin(), state.log_entries.end()};
}

nlohmann::ordered_json log_entries_json(AppState& state) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& entry : log_entries_copy(state)) list.push_back(log_entry_json(entry));
    return list;
}

void clear_log(AppState& state) {
    std::lock_guard lock(state.log_lock);
    state.log_entries.clear();
}

nlohmann::ordered_json models_json(const std::vector<ModelEntry>& models) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& m : models) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        o["id"] = m.id;
        o["backend"] = m.backend;
        o["enabled"] = m.enabled;
        list.push_back(std::move(o));
    }
    return list;
}

nlohmann::ordered_json backends_json(const std::map<std::string, std::string>& backends) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [name, status] : backends) o[name] = status;
    return o;
}

nlohmann::ordered_json models_json(AppState& state) {
    std::lock_guard lock(state.models_lock);
    return models_json(state.models);
}

nlohmann::ordered_json backends_json(AppState& state) {
    std::lock_guard lock(state.backends_lock);
    return backends_json(state.backends);
}

}  // namespace orvel
