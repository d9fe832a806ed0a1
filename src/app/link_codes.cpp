/*
 * Keeps the codes that let linked PCs in, as a JSON list holding each code's SHA-256 hash and not
 * the code itself. Changes go through `change`, which reads the file, sweeps lapsed codes, runs
 * the caller's edit and writes the result under one lock. A code starts either as asked, to be
 * turned into a linked one by `confirm` before it lapses, or as linked at once through `make`.
 * Lookups read the file afresh without that lock and compare hashes.
 */
#include "app/link_codes.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "platform/atomic_file.hpp"
#include "app/activity_log.hpp"
#include "app/codes.hpp"
#include "app/kept_aside.hpp"

namespace orvel {
namespace {

constexpr std::string_view k_file_what = "link_codes.json";
// One code per linked PC and one per ask under way: a file far past this is
// no store of ours.
constexpr std::size_t k_file_limit = 1024 * 1024;

const JsonFormat<LinkCode>& link_code_format() {
    static const JsonFormat<LinkCode> format{MissingKeys::fail,
                                            {
                                                text_field("pc", &LinkCode::pc),
                                                text_field("name", &LinkCode::name),
                                                text_field("hash", &LinkCode::hash),
                                                flag_field("linked", &LinkCode::linked),
                                                integer_field("made", &LinkCode::made),
                                            }};
    return format;
}

// Only ASCII letters are folded: "Desk-1" matches "DESK-1", while names that differ in the case of
// an accented letter stay different.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

// Only asked codes age. One made at 1000 still holds at 1000 + life - 1 and has lapsed at exactly
// 1000 + life.
bool lapsed(const LinkCode& code, std::int64_t now) {
    return !code.linked && now - code.made >= k_asked_link_code_life_ms;
}

std::string new_code() { return "link-" + random_code(k_link_code_chars); }

// Drops every code held by `pc` or known by the machine name `name`.
void drop_pc_and_name(std::vector<LinkCode>& codes, std::string_view pc, std::string_view name) {
    // Asked codes carry an empty name until confirmed, so the name is compared for linked ones
    // only; otherwise an empty `name` would drop the pending asks of other PCs.
    std::erase_if(codes, [&](const LinkCode& c) { return c.pc == pc || (c.linked && same_name(c.name, name)); });
}

}  // namespace

std::filesystem::path link_codes_path(const std::filesystem::path& settings_path) {
    if (!settings_path.has_parent_path()) return "link_codes.json";
    return settings_path.parent_path() / "link_codes.json";
}

// One bad entry refuses the whole list, so a partly damaged file is never taken for a shorter list
// and written back without the rest.
Result<std::vector<LinkCode>> parse_link_codes(std::string_view text) {
    auto doc = parse_json_strict(text);
    if (!doc) return tl::unexpected(doc.error());
    auto is_list = json_expect_list(*doc, k_file_what);
    if (!is_list) return tl::unexpected(is_list.error());
    std::vector<LinkCode> codes;
    for (const Json& item : *doc) {
        auto code = read_json_record(item, link_code_format(), k_file_what);
        if (!code) return tl::unexpected(code.error());
        codes.push_back(std::move(*code));
    }
    return codes;
}

std::string link_codes_file_text(const std::vector<LinkCode>& codes) {
    OrderedJson out = OrderedJson::array();
    for (const LinkCode& code : codes) {
        auto record = write_json_record(code, link_code_format());
        ORVEL_CHECK(record);  // only a secret can fail to be written, and a code's hash is none
        out.push_back(std::move(*record));
    }
    return dump_pretty(out);
}

LinkCodesStore::LinkCodesStore(std::filesystem::path settings_path, std::shared_ptr<Clock> clock, ActivityLog& log)
    : m_path(link_codes_path(settings_path)), m_clock(std::move(clock)), m_log(log) {}

// A missing, oversized or damaged file reads as no codes, so nothing matches. The file is left in
// place here; only a change moves it aside.
std::vector<LinkCode> LinkCodesStore::read() const {
    auto text = read_file(m_path, k_file_limit);
    if (!text) return {};
    return parse_link_codes(*text).value_or(std::vector<LinkCode>{});
}

// A file that exists but can't be read is kept aside first; its codes open
// nothing from now on either way.
std::vector<LinkCode> LinkCodesStore::read_for_change() {
    return read_store_or_keep_aside<std::vector<LinkCode>>(*m_clock, m_log, m_path, k_file_limit, parse_link_codes);
}

// The folder isn't created: a missing one is a failure that the caller gets back.
Result<void> LinkCodesStore::write(const std::vector<LinkCode>& codes) const {
    std::error_code ec;
    if (m_path.has_parent_path() && !std::filesystem::is_directory(m_path.parent_path(), ec))
        return fail("the folder " + m_path.parent_path().string() + " is missing");
    return platform::write_file_atomic(m_path, link_codes_file_text(codes), platform::FileKind::secret);
}

Result<void> LinkCodesStore::change(const std::function<void(std::vector<LinkCode>&, std::int64_t now)>& change) {
    const std::int64_t now = m_clock->now_ms();
    std::lock_guard lock(m_change_lock);
    // The untouched list is kept for the comparison below. Reading inside the lock keeps two
    // overlapping changes from each writing over the other's edit.
    const auto before = read_for_change();
    auto codes = before;
    // Swept before the edit runs, so `confirm` can't find an ask that has already lapsed.
    std::erase_if(codes, [&](const LinkCode& c) { return lapsed(c, now); });
    change(codes, now);
    // An edit that matched nothing costs no write, but a swept code alone is enough to cause one.
    if (codes == before) return {};
    return write(codes);
}

// A new ask replaces the PC's earlier one, while its linked code keeps working until `confirm`.
// The plain code is returned only once its hash is saved, and can't be had again later.
Result<std::string> LinkCodesStore::make_asked(std::string_view pc) {
    std::string code = new_code();
    auto changed = change([&](std::vector<LinkCode>& codes, std::int64_t now) {
        std::erase_if(codes, [&](const LinkCode& c) { return c.pc == pc && !c.linked; });
        codes.push_back({std::string(pc), "", sha256_hex(code), false, now});
    });
    if (!changed) return tl::unexpected(changed.error());
    return code;
}

Result<void> LinkCodesStore::drop_asked(std::string_view pc) {
    return change([&](std::vector<LinkCode>& codes, std::int64_t) {
        std::erase_if(codes, [&](const LinkCode& c) { return c.pc == pc && !c.linked; });
    });
}

Result<bool> LinkCodesStore::confirm(std::string_view pc, std::string_view name) {
    const std::string machine = trim(name);
    bool confirmed = false;
    auto changed = change([&](std::vector<LinkCode>& codes, std::int64_t now) {
        auto asked = std::find_if(codes.begin(), codes.end(), [&](const LinkCode& c) { return c.pc == pc && !c.linked; });
        if (asked == codes.end()) return;
        // Copied first, because the drop below erases this entry too and leaves `asked` dangling.
        LinkCode kept = *asked;
        drop_pc_and_name(codes, pc, machine);
        kept.name = machine;
        kept.linked = true;
        kept.made = now;
        codes.push_back(std::move(kept));
        confirmed = true;
    });
    // A failed write outranks `confirmed`, which the edit may already have set; false means that
    // no live ask was found.
    if (!changed) return tl::unexpected(changed.error());
    return confirmed;
}

Result<std::string> LinkCodesStore::make(std::string_view pc, std::string_view name) {
    const std::string machine = trim(name);
    std::string code = new_code();
    auto changed = change([&](std::vector<LinkCode>& codes, std::int64_t now) {
        drop_pc_and_name(codes, pc, machine);
        codes.push_back({std::string(pc), machine, sha256_hex(code), true, now});
    });
    if (!changed) return tl::unexpected(changed.error());
    return code;
}

// Asked codes are left alone, and a name that matches nothing still succeeds.
Result<void> LinkCodesStore::revoke(std::string_view name) {
    const std::string machine = trim(name);
    return change([&](std::vector<LinkCode>& codes, std::int64_t) {
        std::erase_if(codes, [&](const LinkCode& c) { return c.linked && same_name(c.name, machine); });
    });
}

std::optional<LinkCodeHolder> LinkCodesStore::holder(std::string_view code) const {
    if (code.empty()) return std::nullopt;
    const std::string hash = sha256_hex(code);
    const std::int64_t now = m_clock->now_ms();
    std::optional<LinkCodeHolder> holder;
    // Every entry is compared, so the time taken says nothing of where a
    // near miss sits in the file.
    for (const LinkCode& c : read()) {
        // Lapsing is checked here as well, since a lapsed code stays in the file until the next
        // change. The comparison stands first so that the later conditions can't skip it.
        if (constant_time_equal(c.hash, hash) && !lapsed(c, now) && !holder) holder = LinkCodeHolder{c.pc, c.linked};
    }
    return holder;
}

std::optional<std::string> LinkCodesStore::linked_pc(std::string_view code) const {
    auto holder = this->holder(code);
    if (!holder) return std::nullopt;
    return holder->pc;
}

}  // namespace orvel
