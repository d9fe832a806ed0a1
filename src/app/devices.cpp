#include "app/devices.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json_io.hpp"
#include "platform/atomic_file.hpp"
#include "app/state.hpp"

namespace orvel {
namespace {

bool repeat_fails_in_store(std::string_view pointer) {
    return pointer.empty() || is_element_of(pointer, "/devices");
}

Result<devices::Device> read_store_device(const Json& v) {
    devices::Device d;
    auto read = json_read_record(v, "device", {{"id", &d.id}, {"name", &d.name}},
                                 {{"first_seen", &d.first_seen}, {"last_seen", &d.last_seen}});
    if (!read) return tl::unexpected(read.error());
    return d;
}

}  // namespace

std::filesystem::path devices_file_path(const std::filesystem::path& settings_path) {
    if (!settings_path.has_parent_path()) return "devices.json";
    return settings_path.parent_path() / "devices.json";
}

Result<devices::Store> parse_devices(std::string_view text) {
    auto doc = parse_json_strict(text, repeat_fails_in_store);
    if (!doc) return tl::unexpected(doc.error());
    auto is_object = json_expect_object(*doc, "devices.json");
    if (!is_object) return tl::unexpected(is_object.error());
    devices::Store store;
    if (auto it = doc->find("devices"); it != doc->end()) {
        if (!it->is_array()) return fail("devices: expected a list");
        for (const Json& item : *it) {
            auto d = read_store_device(item);
            if (!d) return tl::unexpected(d.error());
            store.devices.push_back(std::move(*d));
        }
    }
    if (auto it = doc->find("blocked"); it != doc->end()) {
        auto blocked = json_string_list(*it, "blocked");
        if (!blocked) return tl::unexpected(blocked.error());
        store.blocked = std::move(*blocked);
    }
    return store;
}

std::string devices_file_text(const devices::Store& store) {
    OrderedJson list = OrderedJson::array();
    for (const auto& d : store.devices) {
        OrderedJson o = OrderedJson::object();
        o["id"] = d.id;
        o["name"] = d.name;
        o["first_seen"] = d.first_seen;
        o["last_seen"] = d.last_seen;
        list.push_back(std::move(o));
    }
    OrderedJson blocked = OrderedJson::array();
    for (const auto& id : store.blocked) blocked.push_back(id);
    OrderedJson doc = OrderedJson::object();
    doc["devices"] = std::move(list);
    doc["blocked"] = std::move(blocked);
    return dump_pretty(doc);
}

devices::Store read_devices_file(const std::filesystem::path& settings_path) {
    auto text = read_file(devices_file_path(settings_path));
    if (!text) return {};
    return parse_devices(*text).value_or(devices::Store{});
}

void write_devices_file(AppState& state, const devices::Store& store) {
    auto path = devices_file_path(state.settings_path);
    Result<void> saved;
    std::error_code ec;
    // The store lives beside the settings and never makes their folder.
    if (path.has_parent_path() && !std::filesystem::is_directory(path.parent_path(), ec)) {
        saved = fail("the folder " + path.parent_path().string() + " is missing");
    } else {
        saved = platform::write_file_atomic(path, devices_file_text(store));
    }
    if (!saved) log_line(state, "err", "Couldn't save the devices list: " + saved.error());
}

void update_devices(AppState& state, const std::function<bool(devices::Store&)>& change) {
    std::lock_guard lock(state.devices_lock);
    devices::Store store = read_devices_file(state.settings_path);
    if (change(store)) write_devices_file(state, store);
}

std::vector<devices::Device> list_devices(const std::filesystem::path& settings_path) {
    auto list = read_devices_file(settings_path).devices;
    std::stable_sort(list.begin(), list.end(),
                     [](const devices::Device& a, const devices::Device& b) { return a.last_seen > b.last_seen; });
    return list;
}

std::optional<std::string> forget_device(AppState& state, std::string_view id) {
    std::optional<std::string> name;
    update_devices(state, [&](devices::Store& store) {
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
    if (name) log_info(state, fmt::format("{} was unlinked from this PC", *name));
    return name;
}

}  // namespace orvel
