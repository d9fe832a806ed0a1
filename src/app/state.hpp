#pragma once
// The one shared state of the running program and its activity log.
//
// Every changeable part has its own lock, held only for a copy or a change.
// Lock order when several are held together (the window's state object):
// bridge_status, server, models, backends. The settings and the log locks are
// always taken last, alone.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "app/endpoints.hpp"
#include "app/settings.hpp"

namespace orvel::http { class Client; }
namespace orvel::platform { class SecretProtector; }

namespace orvel {

// One model offered to the phone.
struct ModelEntry {
    std::string id;  // backend, "/", the model's own name
    std::string backend;
    bool enabled = true;

    bool operator==(const ModelEntry&) const = default;
};

// One activity-log line.
struct LogEntry {
    std::string time;  // local "%H:%M:%S"
    std::string kind;  // "info", "err", "in", "out"
    std::string text;

    bool operator==(const LogEntry&) const = default;
};

inline constexpr std::size_t k_log_limit = 300;

struct ServerControl {
    // Stops the running local API server; empty when none runs.
    std::function<void()> shutdown;
    std::string status;
};

// Built once by the set-up step, then shared by shared_ptr for the life of the
// process. The fixed fields are set before it is shared and never change.
struct AppState {
    // Fixed.
    std::shared_ptr<EventSink> handle;
    std::filesystem::path settings_path;
    std::shared_ptr<http::Client> client;
    std::shared_ptr<Clock> clock = system_clock();
    // The outside addresses; tests point them at fakes.
    Endpoints endpoints = default_endpoints();
    // Protects the secrets of settings.json (and identity.json).
    std::shared_ptr<platform::SecretProtector> secrets;

    mutable std::mutex settings_lock;
    Settings settings;

    std::mutex models_lock;
    std::vector<ModelEntry> models;

    std::mutex backends_lock;
    std::map<std::string, std::string> backends;

    std::mutex log_lock;
    std::deque<LogEntry> log_entries;

    std::mutex server_lock;
    ServerControl server;

    std::mutex bridge_status_lock;
    std::string bridge_status;

    std::atomic<std::uint64_t> bridge_generation{0};

    // Held by the model refresh from start to end: one refresh at a time.
    AsyncMutex model_refresh;

    std::mutex pending_totp_lock;
    std::optional<std::string> pending_totp_secret;

    // Serialises saves of settings.json (snapshot and write together).
    std::mutex settings_save_lock;
    // Serialises every read-change-write of devices.json.
    std::mutex devices_lock;
};

// A state with the given fixed fields and settings; everything else empty.
// `secrets` defaults to the current user's protector.
std::shared_ptr<AppState> make_app_state(std::shared_ptr<EventSink> handle,
                                         std::filesystem::path settings_path,
                                         std::shared_ptr<http::Client> client, Settings settings,
                                         std::shared_ptr<platform::SecretProtector> secrets = nullptr,
                                         std::shared_ptr<Clock> clock = nullptr);

// The one way to read the settings: a complete copy taken under the lock.
Settings settings_snapshot(const AppState& state);

// The one way to change settings: `change` runs under the settings lock, then
// the record is saved and the window told. `change` must not block.
void change_settings(AppState& state, const std::function<void(Settings&)>& change);

// Appends a line to the activity log (the newest 300 are kept) and sends it to
// the window as the event "log". Never fails.
void log_line(AppState& state, std::string_view kind, std::string_view text);
void log_info(AppState& state, std::string_view text);

// The window event "state-changed" (payload null): the window fetches the
// whole state again. Call after every change the window shows.
void emit_state_changed(AppState& state);

// A log entry as {"time","kind","text"}.
nlohmann::ordered_json log_entry_json(const LogEntry& entry);
// Every entry, oldest first (the window's get_logs).
nlohmann::ordered_json log_entries_json(AppState& state);
std::vector<LogEntry> log_entries_copy(AppState& state);
// Drops every entry; sends no event (the window's clear_logs).
void clear_log(AppState& state);

// The "models" and "backends" parts of the window's state object. Callers
// that hold models_lock / backends_lock already use the overloads taking the
// values.
nlohmann::ordered_json models_json(const std::vector<ModelEntry>& models);
nlohmann::ordered_json backends_json(const std::map<std::string, std::string>& backends);
nlohmann::ordered_json models_json(AppState& state);
nlohmann::ordered_json backends_json(AppState& state);

}  // namespace orvel
