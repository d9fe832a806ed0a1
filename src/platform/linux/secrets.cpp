/*
 * Encrypts secrets with AES-256-GCM under a key kept in a file, and hands them out as marked
 * Base64 text. protect() fetches the key, creating the file on first use, then seals the value;
 * unprotect() undoes this and lets unmarked values through unchanged. Each protector reads its key
 * from disk once and keeps it in memory under a lock. Separate processes agree on one key through
 * the way the file is created.
 */
#include "platform/secrets.hpp"

#include "core/app_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "platform/atomic_file.hpp"
#include "platform/folders.hpp"

namespace orvel::platform {
namespace {

constexpr std::size_t k_key_size = 32;
constexpr std::size_t k_nonce_size = 12;
constexpr std::size_t k_tag_size = 16;
// Binds every sealed value to its purpose; a changed format gets a new marker.
constexpr std::string_view k_associated_data = "orvel-secret-v1";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Returns nonce, ciphertext and tag in one string, the layout open_sealed() cuts apart. GCM
// doesn't pad, so a 5-byte secret gives 12 + 5 + 16 = 33 bytes.
Result<std::string> seal(std::string_view key, std::string_view plain) {
    // Each call needs a fresh nonce: using one twice under the same key breaks GCM. It also makes
    // equal secrets seal to different values.
    std::string nonce = random_bytes(k_nonce_size);
    std::string out(plain.size(), '\0');
    std::string tag(k_tag_size, '\0');
    CipherContext ctx = new_context();
    int len = 0;
    // The order matters: the nonce length is set before the nonce itself, and the associated data
    // (null output) goes in before the text. The tag exists only after the final step.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, k_nonce_size, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(k_associated_data),
                                static_cast<int>(k_associated_data.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), bytes(out), &len, bytes(plain), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), bytes(out) + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, k_tag_size, bytes(tag)) == 1;
    if (!ok) return fail("couldn't encrypt");
    return nonce + out + tag;
}

Result<std::string> open_sealed(std::string_view key, std::string_view sealed) {
    // At least 12 + 16 = 28 bytes are needed; with fewer, the subtractions below would wrap
    // around.
    if (sealed.size() < k_nonce_size + k_tag_size) return fail("protected value is too short");
    std::string_view nonce = sealed.substr(0, k_nonce_size);
    std::string_view cipher = sealed.substr(k_nonce_size, sealed.size() - k_nonce_size - k_tag_size);
    std::string tag(sealed.substr(sealed.size() - k_tag_size));
    std::string out(cipher.size(), '\0');
    CipherContext ctx = new_context();
    int len = 0;
    // The final step compares the tag, so the tag must be set before it. Until that succeeds, the
    // decrypted bytes in out are unverified and must not be returned.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, k_nonce_size, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(k_associated_data),
                                static_cast<int>(k_associated_data.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(cipher), static_cast<int>(cipher.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, k_tag_size, bytes(tag)) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &len) == 1;
    // A wrong key and altered bytes both end here; GCM can't tell them apart.
    if (!ok) return fail("protected value was made for another user or PC");
    return out;
}

// Creates the key file without ever replacing one: two programs racing here
// must end up with the same key, or one of them would protect values that
// nobody can open again.
Result<void> create_key_file(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail("couldn't create " + path.parent_path().string() + ": " + ec.message());
    ::chmod(path.parent_path().c_str(), 0700);
    // A name of this attempt's own: protectors in one process race here too.
    std::filesystem::path tmp = path;
    tmp += ".new-" + std::to_string(::getpid()) + "-" + to_hex(random_bytes(8));
    // The key is written in full under the temporary name first, so whoever finds the real name
    // finds a whole key.
    auto written = write_file_atomic(tmp, random_bytes(k_key_size), FileKind::secret);
    if (!written) return tl::unexpected(written.error());
    // link() fails with EEXIST where a rename would replace the file. That case counts as success
    // below: another program's key is in place, and key() reads it.
    int rc = ::link(tmp.c_str(), path.c_str());
    // Saved at once, because the unlink() that follows may change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0 && err != EEXIST) return fail("couldn't create " + path.string() + ": " + system_error_text(err));
    return {};
}

}  // namespace

SecretProtector::SecretProtector(std::filesystem::path key_file) : m_key_file(std::move(key_file)) {}

bool SecretProtector::is_protected(std::string_view stored) { return stored.starts_with(k_protected_marker); }

Result<std::string> SecretProtector::key(bool create) const {
    // Held through creation and reading too, so threads sharing this protector wait for one load.
    // A failure isn't cached, and the next call tries again.
    std::lock_guard lock(m_lock);
    if (m_key) return *m_key;
    if (create && !std::filesystem::exists(m_key_file)) {
        auto made = create_key_file(m_key_file);
        if (!made) return tl::unexpected(made.error());
    }
    // Read back even just after creation, since the key on disk may be the one another program
    // made.
    auto text = read_file(m_key_file);
    if (!text) return tl::unexpected(text.error());
    // A damaged key is never replaced: that would orphan every stored secret.
    if (text->size() != k_key_size) return fail("the key in " + m_key_file.string() + " is damaged");
    m_key = *text;
    return *m_key;
}

Result<std::string> SecretProtector::protect(std::string_view plain) const {
    // An empty secret stays empty, without a marker, and doesn't cause a key file to be made.
    if (plain.empty()) return std::string();
    auto k = key(true);
    if (!k) return fail("couldn't protect a secret: " + k.error());
    auto sealed = seal(*k, plain);
    if (!sealed) return tl::unexpected(sealed.error());
    return std::string(k_protected_marker) + base64_encode(*sealed);
}

Result<std::string> SecretProtector::unprotect(std::string_view stored) const {
    if (!is_protected(stored)) return std::string(stored);
    auto sealed = base64_decode(stored.substr(k_protected_marker.size()));
    if (!sealed) return fail("protected value is not Base64");
    // Never creates a key here: a new one couldn't open a value sealed earlier.
    auto k = key(false);
    if (!k) return tl::unexpected(k.error());
    return open_sealed(*k, *sealed);
}

// Turns each failure into an empty string, so a caller that must tell a failure from an empty
// secret needs unprotect().
std::string SecretProtector::unprotect_or_empty(std::string_view stored) const {
    return unprotect(stored).value_or(std::string());
}

std::filesystem::path user_secret_key_path() {
    return local_data_dir() / k_app_identifier / "secret.key";
}

std::shared_ptr<SecretProtector> user_secret_protector() {
    // One protector for the whole process, so its callers share the cached key and the lock.
    static auto protector = std::make_shared<SecretProtector>(user_secret_key_path());
    return protector;
}

}  // namespace orvel::platform
