#include "app/devices.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "app/activity_log.hpp"
#include "app/kept_aside.hpp"
#include "app/settings_store.hpp"
#include "platform/atomic_file.hpp"

namespace orvel {
namespace {

// Both lists may be missing (they read as empty); a device lacks no key.
const JsonFormat<devices::Store>& store_format() {
    using devices::Device;
    static const JsonFormat<Device> device{MissingKeys::fail,
                                           {
                                               text_field("id", &Device::id),
                                               text_field("name", &Device::name),
                                               integer_field("first_seen", &Device::first_seen),
                                               integer_field("last_seen", &Device::last_seen),
                                           }};
    static const JsonFormat<devices::Store> store{MissingKeys::keep_default,
                                                  {
                                                      record_list_field("devices", &devices::Store::devices, device),
                                                      text_list_field("blocked", &devices::Store::blocked),
                                                  }};
    return store;
}

}  // namespace

std::filesystem::path devices_file_path(const std::filesystem::path& settings_path) {
    if (!settings_path.has_parent_path()) return "devices.json";
    return settings_path.parent_path() / "devices.json";
}

std::filesystem::path devices_backup_path(const std::filesystem::path& settings_path) {
    return devices_file_path(settings_path).replace_filename("devices.backup.json");
}

Result<devices::Store> parse_devices(std::string_view text) {
    return parse_json_record(text, store_format(), "devices.json");
}

std::string devices_file_text(const devices::Store& store) {
    auto doc = write_json_record(store, store_format());
    ORVEL_CHECK(doc);  // only a secret can fail to be written, and the store holds none
    return dump_pretty(*doc);
}

devices::Store read_devices_file(const std::filesystem::path& settings_path) {
    auto text = read_file(devices_file_path(settings_path), devices::k_file_limit);
    if (!text) return {};
    return parse_devices(*text).value_or(devices::Store{});
}

namespace {

// Writes the store; the store lives beside the settings and never makes their folder.
Result<void> write_devices_store(const std::filesystem::path& path, const devices::Store& store) {
    std::error_code ec;
    if (path.has_parent_path() && !std::filesystem::is_directory(path.parent_path(), ec))
        return fail("the folder " + path.parent_path().string() + " is missing");
    return platform::write_file_atomic(path, devices_file_text(store));
}

}  // namespace

DevicesStore::DevicesStore(std::filesystem::path settings_path, ActivityLog& log, std::shared_ptr<Clock> clock)
    : m_settings_path(std::move(settings_path)), m_file(devices_file_path(m_settings_path)),
      m_backup(devices_backup_path(m_settings_path)), m_log(log),
      m_clock(clock ? std::move(clock) : system_clock()) {}

std::optional<platform::FileStamp> DevicesStore::file_stamp() const {
    return platform::file_stamp(m_file);
}

const devices::Store* DevicesStore::kept_for(const std::optional<platform::FileStamp>& stamp) const {
    return m_kept && stamp && *stamp == m_kept->stamp ? &m_kept->store : nullptr;
}

void DevicesStore::keep(const devices::Store& store) const {
    auto stamp = file_stamp();
    std::lock_guard lock(m_kept_lock);
    if (stamp) m_kept = Kept{store, *stamp};
    else m_kept.reset();
}

devices::Store DevicesStore::read() const {
    // Stamped before the read: a change after it gives the file a new stamp,
    // so what is kept is never taken for a later file. A file changed within
    // the last second isn't kept: a second change within the same tick of
    // the file system's clock, in place and of the same size, would leave the
    // stamp as it was.
    auto stamp = file_stamp();
    {
        std::lock_guard lock(m_kept_lock);
        if (const devices::Store* kept = kept_for(stamp)) return *kept;
    }
    devices::Store store = load();
    const std::int64_t settled_before =
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            (std::chrono::system_clock::now() - std::chrono::seconds(1)).time_since_epoch())
            .count();
    std::lock_guard lock(m_kept_lock);
    if (stamp && stamp->modified_ns < settled_before && stamp->changed_ns < settled_before)
        m_kept = Kept{store, *stamp};
    else
        m_kept.reset();
    return store;
}

std::vector<devices::Device> DevicesStore::list() const {
    auto list = read().devices;
    std::stable_sort(list.begin(), list.end(),
                     [](const devices::Device& a, const devices::Device& b) { return a.last_seen > b.last_seen; });
    return list;
}

std::optional<devices::Store> DevicesStore::load_file(const std::filesystem::path& path) const {
    auto text = read_store_file(path, devices::k_file_limit);
    if (text && !*text) return std::nullopt;
    if (text) {
        auto store = parse_devices(**text);
        if (store) return std::move(*store);
    }
    keep_unreadable_aside(*m_clock, m_log, path);
    return std::nullopt;
}

devices::Store DevicesStore::load() const {
    std::lock_guard lock(m_load_lock);
    std::error_code ec;
    const bool damaged = std::filesystem::exists(std::filesystem::symlink_status(m_file, ec));
    if (auto store = load_file(m_file)) return std::move(*store);
    // The file is missing or was kept aside just now: the copy holds what the
    // last write left, blocked ids and all, until the next change writes the
    // file again.
    auto copy = load_file(m_backup);
    if (copy && damaged) m_log.add("err", fmt::format("Read the devices list from its copy {}", m_backup.string()));
    return copy.value_or(devices::Store{});
}

Result<void> DevicesStore::write(const devices::Store& store) {
    auto saved = write_devices_store(m_file, store);
    if (!saved) return saved;
    // The change is in the file that is read: a copy that couldn't follow is
    // one change behind, which matters only if the file is damaged later.
    if (auto copied = write_devices_store(m_backup, store); !copied)
        m_log.add("err", "Couldn't save the copy of the devices list: " + copied.error());
    return {};
}

Result<void> DevicesStore::update(const std::function<bool(devices::Store&)>& change) {
    Result<void> saved;
    {
        std::lock_guard lock(m_change_lock);
        devices::Store store = read();
        if (change(store)) {
            saved = write(store);
            // What was just written is what the file holds.
            if (saved) keep(store);
        }
    }
    if (!saved) m_log.add("err", "Couldn't save the devices list: " + saved.error());
    return saved;
}

tl::expected<std::string, devices::ForgetError> DevicesStore::forget(std::string_view id) {
    std::optional<std::string> name;
    auto saved = update([&](devices::Store& store) {
        auto it = std::find_if(store.devices.begin(), store.devices.end(),
                               [&](const devices::Device& d) { return d.id == id; });
        if (it == store.devices.end()) return false;
        name = it->name;
        store.devices.erase(it);
        if (std::find(store.blocked.begin(), store.blocked.end(), id) == store.blocked.end()) {
            store.blocked.emplace_back(id);
        }
        if (store.blocked.size() > devices::k_blocked_limit) {
            store.blocked.erase(store.blocked.begin(),
                                store.blocked.end() - static_cast<std::ptrdiff_t>(devices::k_blocked_limit));
        }
        return true;
    });
    using devices::ForgetError, devices::ForgetFailure;
    if (!saved)
        return tl::unexpected(ForgetError{ForgetFailure::not_saved,
                                          fmt::format("Couldn't save the devices list: {}", saved.error())});
    if (!name) return tl::unexpected(ForgetError{ForgetFailure::not_linked, "no device has that id"});
    m_log.info(fmt::format("{} was unlinked from this PC", *name));
    return std::move(*name);
}

namespace {

bool holds_token_of(const Settings& settings, const std::string& id) {
    return std::any_of(settings.devices.begin(), settings.devices.end(),
                       [&](const Device& phone) { return phone.device == id; });
}

// Takes the verified-phone tokens that belong to device `id` out of the settings.
std::vector<Device> take_tokens_of(Settings& settings, const std::string& id) {
    std::vector<Device> taken;
    std::erase_if(settings.devices, [&](const Device& phone) {
        if (phone.device != id) return false;
        taken.push_back(phone);
        return true;
    });
    return taken;
}

}  // namespace

tl::expected<std::string, devices::ForgetError> forget_device(DevicesStore& devices, SettingsStore& settings,
                                                              const std::string& id) {
    using devices::ForgetError, devices::ForgetFailure;
    auto listed = devices.read().devices;
    if (std::none_of(listed.begin(), listed.end(), [&](const devices::Device& d) { return d.id == id; }))
        return tl::unexpected(ForgetError{ForgetFailure::not_linked, "no device has that id"});
    // The tokens go first, and come back if the devices list can't be
    // written: a device is never unlinked while a token of its still opens
    // the door. Settings that hold none are left unwritten.
    std::vector<Device> taken;
    if (settings.read([&](const Settings& s) { return holds_token_of(s, id); })) {
        auto saved = settings.commit([&](Settings& s) { taken = take_tokens_of(s, id); });
        if (!saved)
            return tl::unexpected(
                ForgetError{ForgetFailure::not_saved, fmt::format("Couldn't save the settings: {}", saved.error())});
    }
    auto forgotten = devices.forget(id);
    // Only a failed write gives the tokens back: a device that another
    // request unlinked meanwhile has lost them for good.
    if (!forgotten && forgotten.error().kind == ForgetFailure::not_saved && !taken.empty()) {
        // A second failed save leaves the tokens out (the phone is asked to
        // verify again), in memory as on disk; the settings log that save.
        (void)settings.commit([&](Settings& s) { s.devices.insert(s.devices.end(), taken.begin(), taken.end()); });
    }
    return forgotten;
}

}  // namespace orvel
