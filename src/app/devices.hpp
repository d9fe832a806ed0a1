#pragma once
// devices.json beside settings.json: every client that passed the access guard
// with a device id, and the ids that the person unlinked. Not kept in memory:
// each operation reads the whole file and each change writes it whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orvel {

struct AppState;

namespace devices {

// One entry of the store (not the verified phone of Settings).
struct Device {
    std::string id;
    std::string name;
    std::int64_t first_seen = 0;  // ms since the epoch
    std::int64_t last_seen = 0;

    bool operator==(const Device&) const = default;
};

struct Store {
    std::vector<Device> devices;      // in the order the writer left them
    std::vector<std::string> blocked; // unlinked ids, oldest first

    bool operator==(const Store&) const = default;
};

inline constexpr std::size_t k_blocked_limit = 200;

}  // namespace devices

// The settings file's folder joined with "devices.json" (a bare relative name
// when the settings path has no folder).
std::filesystem::path devices_file_path(const std::filesystem::path& settings_path);

// Strict reader: missing lists are empty, unknown keys skipped; a missing or
// wrongly typed device field, a repeated key or trailing text fail.
Result<devices::Store> parse_devices(std::string_view text);
// Two-space indented, keys in declared order, no final line feed.
std::string devices_file_text(const devices::Store& store);

// The store; empty when the file is missing or unreadable.
devices::Store read_devices_file(const std::filesystem::path& settings_path);
// Writes the store; the folder isn't created. A failure logs one "err" line.
void write_devices_file(AppState& state, const devices::Store& store);

// Reads, changes and writes the store under the state's one devices lock, so
// overlapping changes never undo each other. `change` returns whether the
// store should be written back; it must not block.
void update_devices(AppState& state, const std::function<bool(devices::Store&)>& change);

// The devices newest first (by last_seen, ties in file order).
std::vector<devices::Device> list_devices(const std::filesystem::path& settings_path);

// Unlinks the first device with exactly this id: removes it, blocks its id
// (the newest 200 blocked ids are kept) and logs it. Gives the device's name,
// or none when no device has that id (nothing is written then). Sends no
// "state-changed"; callers do.
std::optional<std::string> forget_device(AppState& state, std::string_view id);

}  // namespace orvel
