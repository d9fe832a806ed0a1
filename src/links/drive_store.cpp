/*
 * Loads and saves one small JSON record, with a single field table driving both directions, so
 * reading and writing can't disagree about a key. Reading goes from the file's text through
 * parse_drive_store; saving goes through drive_store_text to an atomic replace. DriveStore::change
 * joins the two and is the one way to the private write().
 */
#include "links/drive_store.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json_io.hpp"
#include "platform/atomic_file.hpp"
#include "platform/secrets.hpp"

namespace orvel {
namespace gdrive {
namespace {

// Built once, on the first call, and then shared by reader and writer. A new field of Store has to
// be listed here, or it is neither saved nor loaded.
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

}  // namespace gdrive

DriveStore::DriveStore(const std::filesystem::path& settings_path, std::shared_ptr<platform::SecretProtector> secrets)
    : m_path(gdrive::drive_store_path(settings_path)), m_secrets(std::move(secrets)) {}

gdrive::Store DriveStore::read() const {
    auto text = read_file(m_path);
    if (!text) return {};
    JsonSecrets secrets(*m_secrets);
    // A text that doesn't parse counts as no record: `refresh` comes back empty, which callers
    // take as not signed in.
    return gdrive::parse_drive_store(*text, secrets).value_or(gdrive::Store{});
}

Result<void> DriveStore::write(const gdrive::Store& store) const {
    JsonSecrets secrets(*m_secrets);
    auto text = gdrive::drive_store_text(store, secrets);
    // The file hasn't been touched yet, so a secret that can't be sealed leaves the old record in
    // place.
    if (!text) return tl::unexpected(text.error());
    return platform::write_file_atomic(m_path, *text, platform::FileKind::secret);
}

Result<gdrive::Store> DriveStore::change(const std::function<bool(gdrive::Store&)>& change) {
    Result<void> written;
    gdrive::Store store;
    {
        // The mutex isn't recursive: the callback may call read(), but calling change() on the
        // same store from inside it would deadlock.
        std::lock_guard lock(m_change_lock);
        store = read();
        // Returning false skips the write only: the caller still gets the record with whatever the
        // callback did to it.
        if (!change(store)) return store;
        written = write(store);
    }
    if (!written) return fail(fmt::format("Couldn't save gdrive.json: {}", written.error()));
    return store;
}

}  // namespace orvel
