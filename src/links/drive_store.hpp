#pragma once
// The Google Drive connection in gdrive.json beside the settings: the OAuth
// client the person registered, the tokens of the last sign-in and the
// account's e-mail address. The client secret and both tokens are kept
// protected for the current user and the file is the user's alone.
//
// Every change is a read-change-write of the whole file under one lock, so
// a token refresh can't bring back tokens that a sign-out removed meanwhile.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvel {

class JsonSecrets;

namespace platform { class SecretProtector; }

namespace gdrive {

struct Store {
    std::string client_id;
    std::string client_secret;  // secret
    std::string refresh;        // secret; empty: not signed in
    std::string access;         // secret
    std::int64_t expires_at = 0;  // when `access` ends, Unix milliseconds
    std::string email;

    bool operator==(const Store&) const = default;
};

// The settings file's folder joined with "gdrive.json" (the bare name when
// the settings path has no folder).
std::filesystem::path drive_store_path(const std::filesystem::path& settings_path);

// Strict reader: one object, keys in any order, missing keys at their
// defaults, other keys skipped; a repeated key, a text that isn't a string, an
// `expires_at` that isn't a 64-bit integer or text after the object fail.
Result<Store> parse_drive_store(std::string_view text, const JsonSecrets& secrets);
// Two-space indented, the six keys in order, the three secrets sealed. Fails
// only when a secret can't be sealed: none is written in the clear.
Result<std::string> drive_store_text(const Store& store, const JsonSecrets& secrets);

}  // namespace gdrive

// gdrive.json of the running program, with the protector of its secrets.
// Every change is a read-change-write under the store's one lock; plain reads
// need no lock, as a write replaces the file whole. Methods read and write
// the file: they run on the blocking pool.
class DriveStore {
public:
    // The file beside `settings_path`, its secrets protected by `secrets`.
    DriveStore(const std::filesystem::path& settings_path, std::shared_ptr<platform::SecretProtector> secrets);
    DriveStore(const DriveStore&) = delete;
    DriveStore& operator=(const DriveStore&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // The record; the defaults when the file is missing or unreadable.
    gdrive::Store read() const;

    // Reads the record, lets `change` change it and writes it back when
    // `change` says so (returns true), all under the lock; gives the record
    // as it now is, or why it couldn't be written (callers log it).
    [[nodiscard]] Result<gdrive::Store> change(const std::function<bool(gdrive::Store&)>& change);

private:
    Result<void> write(const gdrive::Store& store) const;

    const std::filesystem::path m_path;
    const std::shared_ptr<platform::SecretProtector> m_secrets;
    std::mutex m_change_lock;
};

}  // namespace orvel
