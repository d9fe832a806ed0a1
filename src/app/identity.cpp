#include "app/identity.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "platform/atomic_file.hpp"
#include "platform/secrets.hpp"
#include "app/settings.hpp"

namespace orvel {

Result<Identity> parse_identity(std::string_view text, const platform::SecretProtector& secrets) {
    // Keys are ours only at the top; whatever an unknown key holds is skipped
    // as it stands, repeated keys inside it included.
    auto doc = parse_json_strict(text, [](std::string_view pointer) { return pointer.empty(); });
    if (!doc) return tl::unexpected(doc.error());
    Identity id;
    auto read = json_read_record(
        *doc, "identity",
        {{"pc_id", &id.pc_id}, {"pc_secret", &id.pc_secret}, {"access_code", &id.access_code}}, {});
    if (!read) return tl::unexpected(read.error());
    id.pc_secret = secrets.unprotect_or_empty(id.pc_secret);
    id.access_code = secrets.unprotect_or_empty(id.access_code);
    return id;
}

Result<std::string> identity_file_text(const Identity& identity, const platform::SecretProtector& secrets) {
    auto pc_secret = secrets.protect(identity.pc_secret);
    if (!pc_secret) return tl::unexpected(pc_secret.error());
    auto access_code = secrets.protect(identity.access_code);
    if (!access_code) return tl::unexpected(access_code.error());
    OrderedJson o = OrderedJson::object();
    o["pc_id"] = identity.pc_id;
    o["pc_secret"] = *pc_secret;
    o["access_code"] = *access_code;
    return dump_pretty(o);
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
