#pragma once
// devices.json beside settings.json: every client that passed the access guard
// with a device id, and the ids that the person unlinked. Each change reads
// the whole file and writes it whole; what was read last is kept while the
// file stays as it was, so the guard's look on every request of a phone
// needs no read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/plain_file.hpp"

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

    // Runs `look` on the store when the one last read is kept and the file
    // hasn't changed since, and gives what it returns; nothing when the file
    // would have to be read (`read` it then, off the caller's loop).
    template <class Look>
    auto look_if_kept(Look&& look) const -> std::optional<decltype(look(std::declval<const devices::Store&>()))> {
        auto stamp = file_stamp();
        std::lock_guard lock(m_kept_lock);
        const devices::Store* kept = kept_for(stamp);
        if (!kept) return std::nullopt;
        return look(*kept);
    }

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
    struct Kept {
        devices::Store store;
        platform::FileStamp stamp;
    };
    // The file's stamp now, taken without the lock.
    std::optional<platform::FileStamp> file_stamp() const;
    // The kept store when `stamp` (the file's now) is still its own; m_kept_lock held.
    const devices::Store* kept_for(const std::optional<platform::FileStamp>& stamp) const;
    // Keeps `store` for the file as it is now (nothing when there is none).
    void keep(const devices::Store& store) const;

    const std::filesystem::path m_settings_path;
    const std::filesystem::path m_file;
    ActivityLog& m_log;
    std::mutex m_change_lock;
    mutable std::mutex m_kept_lock;
    mutable std::optional<Kept> m_kept;
};

}  // namespace orvel
