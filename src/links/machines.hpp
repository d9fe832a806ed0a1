#pragma once
// The person's other PCs that this PC may send files to, kept in machines.json
// beside the settings: a name, where to reach it and the code that PC gave
// this one (a link code; a list from an older version holds its access code).
// The codes are secrets: they are kept protected in the file, never sent to
// the phone and never logged.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/api.hpp"
#include "links/deps.hpp"

namespace orvel {

class JsonSecrets;

namespace platform { class SecretProtector; }

struct Machine {
    std::string name;   // shown to the person; picked ignoring ASCII case
    std::string reach;  // a PC id (through the relay) or an address of its local API
    std::string code;   // the code it gave this PC, the bearer token this PC sends it
    // The phone's device id when the phone added the machine with its own
    // credential there: a verified-phone token in `code` counts only under
    // the device it was given to. Empty for PCs linked to each other.
    std::string device;

    bool operator==(const Machine&) const = default;
};

// The settings file's folder joined with "machines.json" (the bare name when
// the settings path has no folder).
std::filesystem::path machines_path(const std::filesystem::path& settings_path);

// Strict reader: an array whose elements are objects with `name`, `reach` and
// `code` as strings and an optional `device` string (other keys skipped), or
// arrays of those three strings in that order. A repeated key, a missing key, a value of another type or text
// after the array fail the whole file. Codes are opened with `secrets`.
Result<std::vector<Machine>> parse_machines(std::string_view text, const JsonSecrets& secrets);
// Two-space indented, keys `name`, `reach`, `code` (and `device` where there
// is one), every code sealed; "[]"
// when empty. Fails only when a code can't be sealed: none goes out plain.
Result<std::string> machines_file_text(const std::vector<Machine>& machines, const JsonSecrets& secrets);

// Why a change of the list didn't happen, apart from its text.
enum class MachineFailure {
    incomplete,  // a name, reach or code was empty after trimming: nothing changed
    not_saved,   // machines.json couldn't be written
};
struct MachineError {
    MachineFailure kind;
    std::string text;
};
template <class T>
using MachineResult = tl::expected<T, MachineError>;

inline constexpr std::string_view k_machine_incomplete =
    "A machine needs a name, where to reach it, and its access code.";

// Names are compared folding only "A"-"Z" to "a"-"z"; every other byte must
// match as it is.
bool same_machine_name(std::string_view a, std::string_view b);

// machines.json of the running program, with the protector of its codes.
// Every read-change-write of the file happens under the store's one lock, so
// two changes at once never undo each other; plain reads need no lock, as a
// write replaces the file whole. Methods read and write the file: they run on
// the blocking pool.
class MachinesStore {
public:
    // The file beside `settings_path`, its codes protected by `secrets`.
    MachinesStore(const std::filesystem::path& settings_path, std::shared_ptr<platform::SecretProtector> secrets);
    MachinesStore(const MachinesStore&) = delete;
    MachinesStore& operator=(const MachinesStore&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // The list in file order; empty when the file is missing or unreadable.
    std::vector<Machine> read() const;
    // Writes the whole list; the settings folder is never created for it.
    Result<void> write(const std::vector<Machine>& machines) const;

    // Adds the machine (texts trimmed) at the end, replacing every machine of
    // the same name; a replacement whose reach changed is logged as "info".
    // The clock and the log serve an unreadable file kept aside. `device` is
    // the adding phone's device id, when a phone added it.
    MachineResult<void> add(Clock& clock, ActivityLog& log, std::string_view name, std::string_view reach,
                            std::string_view code, std::string_view device = {});
    // Removes every machine of that name (trimmed) and takes back the link
    // code this PC gave it (in `link_codes`); true when one was removed.
    MachineResult<bool> forget(Clock& clock, ActivityLog& log, LinkCodesStore& link_codes, std::string_view name);

    // The names in list order joined by ", ", or "none yet".
    std::string names_text() const;

private:
    // The list a change starts from, an unreadable file kept aside first.
    std::vector<Machine> read_for_change(Clock& clock, ActivityLog& log) const;

    const std::filesystem::path m_path;
    const std::shared_ptr<platform::SecretProtector> m_secrets;
    std::mutex m_change_lock;
};

// The base URL of a machine's local API, ending in "/v1": a PC id (6 to 32 of
// "0"-"9" and "a"-"z") goes through the relay at `bridge_url`, anything else is
// an address (a bare host gets port 8787, one without a scheme gets "http://").
std::string machine_base_url(std::string_view reach, std::string_view bridge_url);
// The same with the relay address of the current settings.
std::string machine_base_url(const SettingsStore& settings, std::string_view reach);

// GET /v1/orvel/machines: names and reaches, never codes.
Task<http::Reply> get_machines(LinksDeps deps, http::Request request);
// POST /v1/orvel/machines {name, reach, code}.
Task<http::Reply> post_machines(LinksDeps deps, http::Request request);
// POST /v1/orvel/machines/forget {name}.
Task<http::Reply> post_machines_forget(LinksDeps deps, http::Request request);

}  // namespace orvel
