/*
 * Keeps the list of the person's other PCs in a JSON file and turns a stored reach into the URL to
 * call. The route handlers pass closures to run_blocking, which call the store away from the
 * coroutine. A change reads the file, edits the list in memory and writes all of it back, holding
 * m_change_lock from the read through the write. Reading and writing go through the same record
 * format and the same secrets, so codes are opened on the way in and sealed on the way out.
 */
#include "links/machines.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/text.hpp"
#include "api/guard.hpp"
#include "app/kept_aside.hpp"
#include "app/activity_log.hpp"
#include "app/link_codes.hpp"
#include "app/settings_store.hpp"
#include "platform/atomic_file.hpp"
#include "platform/secrets.hpp"

namespace orvel {
namespace {

// Built on the first call and then shared by parse_machines and machines_file_text, so a field
// added here is both read and written.
const JsonFormat<Machine>& machine_format() {
    static const JsonFormat<Machine> format{MissingKeys::fail,
                                            {
                                                text_field("name", &Machine::name),
                                                text_field("reach", &Machine::reach),
                                                secret_field("code", &Machine::code),
                                                // Only a machine the phone added with its own
                                                // credential has one; older files have none.
                                                optional_text_field("device", &Machine::device),
                                            }};
    return format;
}

// The short form a hand-written file may use: ["name", "reach", "code"].
Result<Machine> machine_from_list(const Json& item, const JsonSecrets& secrets) {
    if (item.size() != 3) return fail("machines.json: a machine written as a list holds three texts");
    std::string texts[3];
    for (std::size_t i = 0; i < 3; ++i) {
        auto text = json_string(item[i], "machines.json");
        if (!text) return tl::unexpected(text.error());
        texts[i] = std::move(*text);
    }
    // `device` isn't given and stays empty: an entry with a device has to be written as an object.
    // The next save turns a list entry into an object too, as machines_file_text writes no other
    // form.
    return Machine{std::move(texts[0]), std::move(texts[1]), secrets.open(texts[2])};
}

// A name, an address and a code per PC the person has: a file far past this
// is no store of ours.
constexpr std::size_t k_file_limit = 1024 * 1024;

MachineError not_saved(const std::string& reason) {
    return {MachineFailure::not_saved, fmt::format("Couldn't save the list of machines: {}", reason)};
}

// Length and alphabet alone decide: "k3x9ab" is an id, while "den" is too short and "den-pc" has a
// dash, so both count as addresses.
bool is_pc_id(std::string_view r) {
    return r.size() >= 6 && r.size() <= 32 &&
           std::all_of(r.begin(), r.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// The result is a view into the argument's text, which must outlive it.
std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

std::filesystem::path machines_path(const std::filesystem::path& settings_path) {
    if (!settings_path.has_parent_path()) return "machines.json";
    return settings_path.parent_path() / "machines.json";
}

Result<std::vector<Machine>> parse_machines(std::string_view text, const JsonSecrets& secrets) {
    auto doc = parse_json_strict(text);
    if (!doc) return tl::unexpected(doc.error());
    auto is_list = json_expect_list(*doc, "machines.json");
    if (!is_list) return tl::unexpected(is_list.error());
    std::vector<Machine> machines;
    for (const Json& item : *doc) {
        auto machine = item.is_array() ? machine_from_list(item, secrets)
                                       : read_json_record(item, machine_format(), "machines.json", &secrets);
        if (!machine) return tl::unexpected(machine.error());
        machines.push_back(std::move(*machine));
    }
    return machines;
}

Result<std::string> machines_file_text(const std::vector<Machine>& machines, const JsonSecrets& secrets) {
    OrderedJson out = OrderedJson::array();
    for (const Machine& machine : machines) {
        auto record = write_json_record(machine, machine_format(), &secrets);
        if (!record) return tl::unexpected(record.error());
        out.push_back(std::move(*record));
    }
    return dump_pretty(out);
}

MachinesStore::MachinesStore(const std::filesystem::path& settings_path,
                             std::shared_ptr<platform::SecretProtector> secrets)
    : m_path(machines_path(settings_path)), m_secrets(std::move(secrets)) {}

// A missing, oversized or malformed file gives an empty list here, with no sign of which it was. A
// change must therefore start from read_for_change instead, or its write would replace entries
// that merely couldn't be read.
std::vector<Machine> MachinesStore::read() const {
    auto text = read_file(m_path, k_file_limit);
    if (!text) return {};
    JsonSecrets secrets(*m_secrets);
    return parse_machines(*text, secrets).value_or(std::vector<Machine>{});
}

// A file that exists but can't be read is kept aside first, so the person's
// list isn't lost to the rewrite.
std::vector<Machine> MachinesStore::read_for_change(Clock& clock, ActivityLog& log) const {
    JsonSecrets secrets(*m_secrets);
    auto parse = [&secrets](std::string_view text) { return parse_machines(text, secrets); };
    return read_store_or_keep_aside<std::vector<Machine>>(clock, log, m_path, k_file_limit, parse);
}

Result<void> MachinesStore::write(const std::vector<Machine>& machines) const {
    std::error_code ec;
    // A bare file name has no folder to check. With `ec` passed, a folder that can't be examined
    // counts as missing instead of throwing.
    if (m_path.has_parent_path() && !std::filesystem::is_directory(m_path.parent_path(), ec))
        return fail("the folder " + m_path.parent_path().string() + " is missing");
    JsonSecrets secrets(*m_secrets);
    auto text = machines_file_text(machines, secrets);
    // Leaving before the file is touched keeps the old list when a code can't be sealed.
    if (!text) return tl::unexpected(text.error());
    return platform::write_file_atomic(m_path, *text, platform::FileKind::secret);
}

bool same_machine_name(std::string_view a, std::string_view b) {
    // Lowering ASCII letters keeps the length, so unequal sizes settle the matter before two
    // lowered copies are made.
    return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

MachineResult<void> MachinesStore::add(Clock& clock, ActivityLog& log, std::string_view name, std::string_view reach,
                                       std::string_view code, std::string_view device) {
    Machine added{trim(name), trim(reach), trim(code), std::string(device)};
    // Checked after trimming and before the lock, so a name of blanks is turned away without
    // reading the file.
    if (added.name.empty() || added.reach.empty() || added.code.empty())
        return tl::unexpected(MachineError{MachineFailure::incomplete, std::string(k_machine_incomplete)});
    std::vector<Machine> replaced;
    // Declared outside the locked block so that the result can be reported, and the log lines
    // written, after the lock is released.
    Result<void> saved;
    {
        std::lock_guard lock(m_change_lock);
        auto machines = read_for_change(clock, log);
        auto same = [&](const Machine& m) { return same_machine_name(m.name, added.name); };
        // The old entries are copied out before erase_if destroys them, because the log lines
        // below need their reach.
        std::copy_if(machines.begin(), machines.end(), std::back_inserter(replaced), same);
        std::erase_if(machines, same);
        // Pushed as a copy: `added` is still needed for the log.
        machines.push_back(added);
        saved = write(machines);
    }
    if (!saved) return tl::unexpected(not_saved(saved.error()));
    // Linking replaces a machine silently otherwise; the line lets the person
    // see that a name now leads somewhere else.
    for (const Machine& old : replaced)
        log.info(fmt::format("Replaced the machine {} (it was reached at {}, now at {})", without_controls(added.name),
                             without_controls(old.reach), without_controls(added.reach)));
    return {};
}

MachineResult<bool> MachinesStore::forget(Clock& clock, ActivityLog& log, LinkCodesStore& link_codes,
                                          std::string_view name) {
    const std::string wanted = trim(name);
    // Its link code goes first: a machine forgotten here must not keep
    // sending files, even when the list can't be saved.
    auto revoked = link_codes.revoke(wanted);
    // A failure here returns before the list is read, so the machine stays listed and forgetting
    // it can be tried again.
    if (!revoked)
        return tl::unexpected(MachineError{MachineFailure::not_saved,
                                           fmt::format("Couldn't take back its link code: {}", revoked.error())});
    bool removed = false;
    Result<void> saved;
    {
        std::lock_guard lock(m_change_lock);
        auto machines = read_for_change(clock, log);
        removed = std::erase_if(machines, [&](const Machine& m) { return same_machine_name(m.name, wanted); }) > 0;
        // The list is written even when no name matched, so a failed write is reported as
        // not_saved and not as "nothing removed".
        saved = write(machines);
    }
    if (!saved) return tl::unexpected(not_saved(saved.error()));
    return removed;
}

std::string machine_base_url(std::string_view reach, std::string_view bridge_url) {
    const std::string trimmed = trim(reach);
    // `r` points into `trimmed`, which is why the trimmed text is kept in a named local.
    const std::string_view r = without_trailing_slashes(trimmed);
    if (is_pc_id(r)) return fmt::format("{}/p/{}/v1", without_trailing_slashes(bridge_url), r);
    // "den" gets a scheme and port 8787. "den:9000/" has lost its slash by now and keeps port
    // 9000, since a colon or a slash means the text already says more than a host.
    std::string url;
    if (r.find("://") != std::string_view::npos)
        url = r.starts_with("http://") || r.starts_with("https://") ? std::string(r) : "http://" + std::string(r);
    else if (r.find('/') != std::string_view::npos || r.find(':') != std::string_view::npos)
        url = "http://" + std::string(r);
    else
        url = fmt::format("http://{}:8787", r);
    // Trailing slashes are gone, so a reach typed with "/v1/" at its end isn't given a second
    // "/v1".
    if (!url.ends_with("/v1")) url += "/v1";
    return url;
}

std::string machine_base_url(const SettingsStore& settings, std::string_view reach) {
    // The snapshot lasts until the call has returned, and the result is a string of its own, so no
    // view of bridge_url is left behind.
    return machine_base_url(reach, settings.snapshot().bridge_url);
}

// Built on read(), so an unreadable file also gives "none yet".
std::string MachinesStore::names_text() const {
    auto machines = read();
    if (machines.empty()) return "none yet";
    std::string out;
    for (const Machine& m : machines) {
        if (!out.empty()) out += ", ";
        out += m.name;
    }
    return out;
}

Task<http::Reply> get_machines(LinksDeps deps, http::Request) {
    auto read = [machines = deps.machines] { return machines->read(); };
    auto known = co_await run_blocking(std::move(read));
    auto list = nlohmann::json::array();
    // Name and reach are picked by hand; writing the record through machine_format would bring the
    // code along.
    for (const Machine& m : known) list.push_back({{"name", m.name}, {"reach", m.reach}});
    co_return http::json_response(200, nlohmann::json{{"machines", std::move(list)}});
}

Task<http::Reply> post_machines(LinksDeps deps, http::Request request) {
    // The phone may hand over its own credential for that PC (its access
    // code, with its verified-phone token under two-step verification); the
    // token is the phone's device's there, so this PC sends under that id.
    auto add = [deps, body = std::move(request.json), device = device_headers(request.headers).id] {
        return deps.machines->add(*deps.clock, *deps.log, json_text_or(body, "name"), json_text_or(body, "reach"),
                                  json_text_or(body, "code"), device);
    };
    auto added = co_await run_blocking(std::move(add));
    if (!added) {
        // An incomplete machine is the caller's to correct, hence 400; a list that couldn't be
        // saved is a failure on this PC.
        const int status = added.error().kind == MachineFailure::incomplete ? 400 : 500;
        co_return error_response(*deps.log, status, added.error().text);
    }
    co_return http::json_response(200, nlohmann::json{{"ok", true}});
}

Task<http::Reply> post_machines_forget(LinksDeps deps, http::Request request) {
    auto forget = [deps, name = json_text_or(request.json, "name")] {
        return deps.machines->forget(*deps.clock, *deps.log, *deps.link_codes, name);
    };
    auto removed = co_await run_blocking(std::move(forget));
    if (!removed) co_return error_response(*deps.log, 500, removed.error().text);
    // By now the revoke and the rewrite have both succeeded; 404 says just that no entry of the
    // list matched.
    if (!*removed) co_return error_response(*deps.log, 404, "No machine by that name.");
    co_return http::json_response(200, nlohmann::json{{"ok", true}});
}

}  // namespace orvel
