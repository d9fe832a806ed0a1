#pragma once
// devices.json beside settings.json: every client that passed the access guard
// with a device id, and the ids that the person unlinked. Not kept in memory:
// each operation reads the whole file and each change writes it whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orvel {

class ActivityLog;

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

// The devices store of the running program. Every read-change-write of the
// file happens under its one lock, so overlapping changes never undo each
// other; that lock is held across the file's read and write, which is what it
// is for, and taken for nothing else. Plain reads need no lock: a write
// replaces the file whole.
class DevicesStore {
public:
    // The file beside `settings_path`; failures and unlinks are logged to `log`.
    DevicesStore(std::filesystem::path settings_path, ActivityLog& log);
    DevicesStore(const DevicesStore&) = delete;
    DevicesStore& operator=(const DevicesStore&) = delete;

    // The store; empty when the file is missing or unreadable.
    devices::Store read() const;

    // The devices newest first (by last_seen, ties in file order).
    std::vector<devices::Device> list() const;

    // Reads, changes and writes the store. `change` returns whether the store
    // should be written back; it must not block. The file's folder isn't
    // created; a failed write logs one "err" line.
    void update(const std::function<bool(devices::Store&)>& change);

    // Unlinks the first device with exactly this id: removes it, blocks its id
    // (the newest 200 blocked ids are kept) and logs it. Gives the device's
    // name, or none when no device has that id (nothing is written then).
    // Sends no "state-changed"; callers do.
    std::optional<std::string> forget(std::string_view id);

private:
    const std::filesystem::path m_settings_path;
    ActivityLog& m_log;
    std::mutex m_change_lock;
};

}  // namespace orvel
