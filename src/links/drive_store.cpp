#include "links/drive_store.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json_io.hpp"
#include "platform/atomic_file.hpp"
#include "platform/secrets.hpp"
#include "app/state.hpp"

namespace orvel::gdrive {
namespace {

const JsonFormat<Store>& store_format() {
    static const JsonFormat<Store> format{MissingKeys::keep_default,
                                          {
                                              text_field("client_id", &Store::client_id),
                                              secret_field("client_secret", &Store::client_secret),
                                              secret_field("refresh", &Store::refresh),
                                              secret_field("access", &Store::access),
                                              integer_field("expires_at", &Store::expires_at),
                                              text_field("email", &Store::email),
                                          }};
    return format;
}

// Every read-change-write of gdrive.json in the process runs under this
// lock. Changes are rare and quick, so one lock for every state's file is
// enough.
std::mutex& store_change_lock() {
    static std::mutex lock;
    return lock;
}

Result<void> write_store(const AppState& state, const Store& store) {
    JsonSecrets secrets(*state.secrets);
    auto text = drive_store_text(store, secrets);
    if (!text) return tl::unexpected(text.error());
    return platform::write_file_atomic(drive_store_path(state.settings_path), *text, platform::FileKind::secret);
}

}  // namespace

std::filesystem::path drive_store_path(const std::filesystem::path& settings_path) {
    return settings_path.parent_path() / "gdrive.json";
}

Result<Store> parse_drive_store(std::string_view text, const JsonSecrets& secrets) {
    return parse_json_record(text, store_format(), "gdrive.json", &secrets);
}

Result<std::string> drive_store_text(const Store& store, const JsonSecrets& secrets) {
    auto value = write_json_record(store, store_format(), &secrets);
    if (!value) return tl::unexpected(value.error());
    return dump_pretty(*value);
}

Store read_drive_store(const AppState& state) {
    auto text = read_file(drive_store_path(state.settings_path));
    if (!text) return {};
    JsonSecrets secrets(*state.secrets);
    return parse_drive_store(*text, secrets).value_or(Store{});
}

Result<Store> change_drive_store(const AppState& state, const std::function<bool(Store&)>& change) {
    Result<void> written;
    Store store;
    {
        std::lock_guard lock(store_change_lock());
        store = read_drive_store(state);
        if (!change(store)) return store;
        written = write_store(state, store);
    }
    if (!written) return fail(fmt::format("Couldn't save gdrive.json: {}", written.error()));
    return store;
}

}  // namespace orvel::gdrive
