#pragma once
// devices.json beside settings.json: every client that passed the access guard
// with a device id, and the ids that the person unlinked. Each change reads
// the whole file and writes it whole; what was read last is kept while the
// file stays as it was, so the guard's look on every request of a phone
// needs no read.
//
// Every write is followed by the same text in devices.backup.json. A file
// that was cut or damaged is kept aside and the copy read in its place: an
// unlinked phone must not get back in because its id was in the lost part.

#include <cstdint>
#include <filesystem>
#include <memory>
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
class Clock;
class SettingsStore;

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
// The store holds at most 50 devices and 200 ids: a file far past that is
// no store of ours.
inline constexpr std::size_t k_file_limit = 1024 * 1024;

// Why a device wasn't unlinked.
enum class ForgetFailure {
    not_linked,  // no device has that id: nothing changed
    not_saved,   // the file couldn't be written: nothing changed
};
struct ForgetError {
    ForgetFailure kind;
    std::string text;
};

}  // namespace devices

// The settings file's folder joined with "devices.json" (a bare relative name
// when the settings path has no folder).
std::filesystem::path devices_file_path(const std::filesystem::path& settings_path);
// The copy beside it: the same folder's "devices.backup.json".
std::filesystem::path devices_backup_path(const std::filesystem::path& settings_path);

// Strict reader: missing lists are empty, unknown keys skipped; a missing or
// wrongly typed device field, a repeated key or trailing text fail.
Result<devices::Store> parse_devices(std::string_view text);
// Two-space indented, keys in declared order, no final line feed.
std::string devices_file_text(const devices::Store& store);

// The store as devices.json holds it, the copy left alone; empty when the
// file is missing or unreadable.
devices::Store read_devices_file(const std::filesystem::path& settings_path);

// The devices store of the running program. Every read-change-write of the
// file happens under its one lock, so overlapping changes never undo each
// other; that lock is held across the file's read and write, which is what it
// is for, and taken for nothing else. Plain reads need no lock: a write
// replaces the file whole.
class DevicesStore {
public:
    // The file beside `settings_path`; failures, unlinks and damaged files
    // (kept aside under a name stamped by `clock`) are logged to `log`.
    DevicesStore(std::filesystem::path settings_path, ActivityLog& log,
                 std::shared_ptr<Clock> clock = nullptr);
    DevicesStore(const DevicesStore&) = delete;
    DevicesStore& operator=(const DevicesStore&) = delete;

    // The store. A damaged file is kept aside and logged, and the copy read
    // in its place; empty when neither holds a store.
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
    // created. Gives how the write went: a failed write logs one "err" line
    // and leaves the file, and so every later read, as it was.
    Result<void> update(const std::function<bool(devices::Store&)>& change);

    // Unlinks the first device with exactly this id: removes it, blocks its id
    // (the newest 200 blocked ids are kept) and logs it. Gives the device's
    // name; nothing is changed when no device has that id or the file can't
    // be written. Sends no "state-changed"; callers do.
    tl::expected<std::string, devices::ForgetError> forget(std::string_view id);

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
    // The store from the file, or from the copy when the file is missing or
    // damaged; a damaged one is kept aside.
    devices::Store load() const;
    // The store a file holds; none when there is no file, and none when it is
    // damaged (it is then kept aside).
    std::optional<devices::Store> load_file(const std::filesystem::path& path) const;
    // Writes the file, then the copy.
    Result<void> write(const devices::Store& store);

    const std::filesystem::path m_settings_path;
    const std::filesystem::path m_file;
    const std::filesystem::path m_backup;
    ActivityLog& m_log;
    const std::shared_ptr<Clock> m_clock;
    // Held while the files are read, so that two readers that find the file
    // damaged don't both try to keep it aside.
    mutable std::mutex m_load_lock;
    std::mutex m_change_lock;
    mutable std::mutex m_kept_lock;
    mutable std::optional<Kept> m_kept;
};

// Unlinks the device as `DevicesStore::forget` does and removes the
// verified-phone tokens that belong to it, so that under two-step
// verification nothing it holds lets it in again. Gives its name once both
// the settings and the devices list hold the change on disk; when either
// can't be written, both are left as they were (not_saved), and an unknown
// id changes nothing (not_linked). Sends no "state-changed" for the devices
// list; callers do.
tl::expected<std::string, devices::ForgetError> forget_device(DevicesStore& devices, SettingsStore& settings,
                                                              const std::string& id);

}  // namespace orvel
