#include "app/identity.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "platform/atomic_file.hpp"
#include "platform/secrets.hpp"
#include "app/settings.hpp"

namespace orvel {

namespace {

// Every key must be there. Keys are ours only at the top: whatever an unknown
// key holds is skipped as it stands, repeated keys inside it included.
const JsonFormat<Identity>& identity_format() {
    static const JsonFormat<Identity> format{MissingKeys::fail,
                                             {
                                                 text_field("pc_id", &Identity::pc_id),
                                                 secret_field("pc_secret", &Identity::pc_secret),
                                                 secret_field("access_code", &Identity::access_code),
                                             }};
    return format;
}

}  // namespace

Result<Identity> parse_identity(std::string_view text, const platform::SecretProtector& secrets) {
    const JsonSecrets sealed(secrets);
    return parse_json_record(text, identity_format(), "identity", &sealed);
}

Result<std::string> identity_file_text(const Identity& identity, const platform::SecretProtector& secrets) {
    const JsonSecrets sealed(secrets);
    auto o = write_json_record(identity, identity_format(), &sealed);
    if (!o) return tl::unexpected(o.error());
    return dump_pretty(*o);
}

Result<Identity> read_identity(const std::filesystem::path& path, const platform::SecretProtector& secrets) {
    auto text = read_file(path);
    if (!text) return tl::unexpected(text.error());
    return parse_identity(*text, secrets);
}

Result<void> write_identity(const std::filesystem::path& path, const Identity& identity,
                            const platform::SecretProtector& secrets) {
    auto text = identity_file_text(identity, secrets);
    if (!text) return tl::unexpected(text.error());
    return platform::write_file_atomic(path, *text, platform::FileKind::secret);
}

void apply_identity_file(const std::filesystem::path& path, Settings& settings,
                         const platform::SecretProtector& secrets) {
    auto identity = read_identity(path, secrets);
    if (identity && !identity->pc_id.empty()) {
        settings.pc_id = identity->pc_id;
        // Taken even when empty: the relay knows this PC by the pair.
        settings.pc_secret = identity->pc_secret;
        if (settings.access_code.empty()) settings.access_code = identity->access_code;
        return;
    }
    // A file that exists but can't be read is kept, as settings.json is: it
    // may hold a secret the person still needs.
    std::error_code ec;
    if (!identity && std::filesystem::exists(path, ec)) {
        auto kept = path;
        kept += fmt::format(".unreadable-{}", now_ms());
        std::filesystem::rename(path, kept, ec);
    }
    // Nothing is reported: the next start simply tries again.
    (void)write_identity(path, Identity{settings.pc_id, settings.pc_secret, settings.access_code}, secrets);
}

}  // namespace orvel
