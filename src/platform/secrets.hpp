#pragma once
// Secrets kept in our files are protected for the current user, so that a copy
// of the settings folder alone reveals nothing.
//
// Linux: AES-256-GCM under a random per-user key kept in a 0600 file in the
// user's local data folder, apart from the settings. A protected value is the
// marker "prot1:" followed by Base64 of nonce, cipher text and tag.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvel::platform {

inline constexpr std::string_view k_protected_marker = "prot1:";

class SecretProtector {
public:
    // The key lives in `key_file`; it is made on the first protect().
    explicit SecretProtector(std::filesystem::path key_file);

    // The stored form of `plain`. An empty value stays empty: there is
    // nothing to hide and the file stays readable.
    Result<std::string> protect(std::string_view plain) const;

    // The plain value of a stored one. A value without the marker is plain
    // already and comes back unchanged; a protected value that can't be
    // opened (another user's or PC's file, a lost key) is an error.
    Result<std::string> unprotect(std::string_view stored) const;

    // unprotect(), reading a value that can't be opened as empty.
    std::string unprotect_or_empty(std::string_view stored) const;

    static bool is_protected(std::string_view stored);

    const std::filesystem::path& key_file() const { return m_key_file; }

private:
    Result<std::string> key(bool create) const;

    std::filesystem::path m_key_file;
    mutable std::mutex m_lock;
    mutable std::optional<std::string> m_key;
};

// Where the current user's key is kept: the local data folder, in the folder
// named after the application identifier.
std::filesystem::path user_secret_key_path();

// The current user's protector, shared by the whole program.
std::shared_ptr<SecretProtector> user_secret_protector();

}  // namespace orvel::platform
