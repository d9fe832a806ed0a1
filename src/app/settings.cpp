#include "app/settings.hpp"

#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "app/codes.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "platform/atomic_file.hpp"
#include "platform/secrets.hpp"
#include "app/state.hpp"

namespace orvel {
namespace {

std::mutex g_saved_claude_account_lock;
std::string g_saved_claude_account;

// Repeated keys fail only inside our own records; inside the account-name map
// the last one wins, and values of unknown keys are skipped whatever they hold.
bool repeat_fails_in_settings(std::string_view pointer) {
    return pointer.empty() || pointer == "/chatgpt" || is_element_of(pointer, "/devices");
}

// Reads a string secret, opening it when it is protected.
struct SecretReader {
    const platform::SecretProtector& secrets;
    Result<std::string> operator()(const Json& v, std::string_view what) const {
        auto s = json_string(v, what);
        if (!s) return s;
        return secrets.unprotect_or_empty(*s);
    }
};

Result<Tokens> read_tokens(const Json& v, const SecretReader& secret) {
    Tokens t;
    auto read = json_read_record(v, "chatgpt",
                                 {{"access", &t.access}, {"refresh", &t.refresh}, {"id_token", &t.id_token},
                                  {"account_id", &t.account_id}},
                                 {{"expires_at", &t.expires_at}});
    if (!read) return tl::unexpected(read.error());
    for (std::string* value : {&t.access, &t.refresh, &t.id_token}) *value = secret.secrets.unprotect_or_empty(*value);
    return t;
}

Result<Device> read_device(const Json& v) {
    Device d;
    auto read = json_read_record(v, "devices", {{"id", &d.id}, {"name", &d.name}, {"token_hash", &d.token_hash}},
                                 {{"added", &d.added}, {"last_used", &d.last_used}});
    if (!read) return tl::unexpected(read.error());
    return d;
}

Result<std::map<std::string, std::string>> read_names(const Json& v) {
    auto is_object = json_expect_object(v, "claude_account_names");
    if (!is_object) return tl::unexpected(is_object.error());
    std::map<std::string, std::string> names;
    for (const auto& [id, name] : v.items()) {
        auto s = json_string(name, "claude_account_names");
        if (!s) return tl::unexpected(s.error());
        names[id] = std::move(*s);
    }
    return names;
}

// Reads one key's value into the record; `key` names it in the failure.
using FieldReader =
    std::function<Result<void>(std::string_view key, const Json&, Settings&, const SecretReader&)>;

// A field reader that stores what `read` (key, value, secret reader) gives
// into one member of the record.
template <class T, class Read>
FieldReader into(T Settings::*member, Read read) {
    return [member, read](std::string_view key, const Json& v, Settings& s,
                          const SecretReader& secret) -> Result<void> {
        auto x = read(key, v, secret);
        if (!x) return tl::unexpected(x.error());
        s.*member = static_cast<T>(std::move(*x));
        return {};
    };
}

FieldReader text(std::string Settings::*member) {
    return into(member, [](std::string_view key, const Json& v, const SecretReader&) { return json_string(v, key); });
}

FieldReader secret_text(std::string Settings::*member) {
    return into(member, [](std::string_view key, const Json& v, const SecretReader& r) { return r(v, key); });
}

FieldReader flag(bool Settings::*member) {
    return into(member, [](std::string_view key, const Json& v, const SecretReader&) { return json_bool(v, key); });
}

FieldReader text_list(std::vector<std::string> Settings::*member) {
    return into(member,
                [](std::string_view key, const Json& v, const SecretReader&) { return json_string_list(v, key); });
}

template <class Int>
FieldReader integer(Int Settings::*member) {
    return into(member, [](std::string_view key, const Json& v, const SecretReader&) {
        return json_integer(v, key, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
    });
}

Result<std::optional<Tokens>> read_chatgpt(std::string_view, const Json& v, const SecretReader& secret) {
    if (v.is_null()) return std::optional<Tokens>();
    auto t = read_tokens(v, secret);
    if (!t) return tl::unexpected(t.error());
    return std::optional<Tokens>(std::move(*t));
}

Result<std::vector<Device>> read_devices(std::string_view, const Json& v, const SecretReader&) {
    if (!v.is_array()) return fail("devices: expected a list");
    std::vector<Device> out;
    for (const Json& item : v) {
        auto d = read_device(item);
        if (!d) return tl::unexpected(d.error());
        out.push_back(std::move(*d));
    }
    return out;
}

const std::map<std::string, FieldReader, std::less<>>& field_readers() {
    using S = Settings;
    static const std::map<std::string, FieldReader, std::less<>> readers = {
        {"port", integer(&S::port)},
        {"access_code", secret_text(&S::access_code)},
        {"openai_key", secret_text(&S::openai_key)},
        {"ollama_url", text(&S::ollama_url)},
        {"use_openai", flag(&S::use_openai)},
        {"use_ollama", flag(&S::use_ollama)},
        {"use_chatgpt", flag(&S::use_chatgpt)},
        {"chatgpt", into(&S::chatgpt, read_chatgpt)},
        {"disabled", text_list(&S::disabled)},
        {"known", text_list(&S::known)},
        {"use_bridge", flag(&S::use_bridge)},
        {"bridge_url", text(&S::bridge_url)},
        {"pc_id", text(&S::pc_id)},
        {"pc_secret", secret_text(&S::pc_secret)},
        {"email", text(&S::email)},
        {"account_token", secret_text(&S::account_token)},
        {"account_email", text(&S::account_email)},
        {"keep_running", flag(&S::keep_running)},
        {"old_ids", text_list(&S::old_ids)},
        {"use_claude_desktop", flag(&S::use_claude_desktop)},
        {"claude_account", text(&S::claude_account)},
        {"claude_account_names",
         into(&S::claude_account_names, [](std::string_view, const Json& v, const SecretReader&) { return read_names(v); })},
        {"claude_reply_dir", text(&S::claude_reply_dir)},
        {"claude_cli_dir", text(&S::claude_cli_dir)},
        {"keep_text_copies", flag(&S::keep_text_copies)},
        {"claude_click_from_bottom", integer(&S::claude_click_from_bottom)},
        {"require_2fa", flag(&S::require_2fa)},
        {"totp_secret", secret_text(&S::totp_secret)},
        {"devices", into(&S::devices, read_devices)},
    };
    return readers;
}

// Protects one secret; the first failure is kept for the caller to report.
struct Protect {
    const platform::SecretProtector& secrets;
    std::string& failure;
    std::string operator()(const std::string& plain) const {
        auto p = secrets.protect(plain);
        if (!p && failure.empty()) failure = p.error();
        return p.value_or(std::string());
    }
};

OrderedJson tokens_json(const Tokens& t, const Protect& protect) {
    OrderedJson o = OrderedJson::object();
    o["access"] = protect(t.access);
    o["refresh"] = protect(t.refresh);
    o["id_token"] = protect(t.id_token);
    o["account_id"] = t.account_id;
    o["expires_at"] = t.expires_at;
    return o;
}

OrderedJson device_json(const Device& d) {
    OrderedJson o = OrderedJson::object();
    o["id"] = d.id;
    o["name"] = d.name;
    o["token_hash"] = d.token_hash;
    o["added"] = d.added;
    o["last_used"] = d.last_used;
    return o;
}

OrderedJson text_list_json(const std::vector<std::string>& list) {
    OrderedJson a = OrderedJson::array();
    for (const auto& s : list) a.push_back(s);
    return a;
}

void set_saved_claude_account(const std::string& account) {
    std::lock_guard lock(g_saved_claude_account_lock);
    g_saved_claude_account = account;
}

const platform::SecretProtector& protector_of(const AppState& state) {
    return state.secrets ? *state.secrets : *platform::user_secret_protector();
}

}  // namespace

Settings default_settings() {
    Settings s;
    s.access_code = make_access_code();
    s.pc_id = machine_pc_id();
    s.pc_secret = random_code(32);
    return s;
}

Result<Settings> parse_settings(std::string_view text, const platform::SecretProtector& secrets) {
    auto doc = parse_json_strict(text, repeat_fails_in_settings);
    if (!doc) return tl::unexpected(doc.error());
    auto is_object = json_expect_object(*doc, "settings");
    if (!is_object) return tl::unexpected(is_object.error());

    Settings s;  // constant defaults; the made ones follow below when missing
    SecretReader secret{secrets};
    const auto& readers = field_readers();
    for (const auto& [key, value] : doc->items()) {
        auto reader = readers.find(key);
        if (reader == readers.end()) continue;
        auto read = reader->second(key, value, s, secret);
        if (!read) return tl::unexpected(read.error());
    }
    // Only what is missing is made: the PC id costs a child process.
    if (!doc->contains("access_code")) s.access_code = make_access_code();
    if (!doc->contains("pc_id")) s.pc_id = machine_pc_id();
    if (!doc->contains("pc_secret")) s.pc_secret = random_code(32);
    return s;
}

Result<std::string> settings_file_text(const Settings& s, const platform::SecretProtector& secrets) {
    std::string failure;
    Protect protect{secrets, failure};
    OrderedJson o = OrderedJson::object();
    o["port"] = s.port;
    o["access_code"] = protect(s.access_code);
    o["openai_key"] = protect(s.openai_key);
    o["ollama_url"] = s.ollama_url;
    o["use_openai"] = s.use_openai;
    o["use_ollama"] = s.use_ollama;
    o["use_chatgpt"] = s.use_chatgpt;
    o["chatgpt"] = s.chatgpt ? tokens_json(*s.chatgpt, protect) : OrderedJson(nullptr);
    o["disabled"] = text_list_json(s.disabled);
    o["known"] = text_list_json(s.known);
    o["use_bridge"] = s.use_bridge;
    o["bridge_url"] = s.bridge_url;
    o["pc_id"] = s.pc_id;
    o["pc_secret"] = protect(s.pc_secret);
    o["email"] = s.email;
    o["account_token"] = protect(s.account_token);
    o["account_email"] = s.account_email;
    o["keep_running"] = s.keep_running;
    o["old_ids"] = text_list_json(s.old_ids);
    o["use_claude_desktop"] = s.use_claude_desktop;
    o["claude_account"] = s.claude_account;
    OrderedJson names = OrderedJson::object();
    for (const auto& [id, name] : s.claude_account_names) names[id] = name;  // std::map: byte order
    o["claude_account_names"] = std::move(names);
    o["claude_reply_dir"] = s.claude_reply_dir;
    o["claude_cli_dir"] = s.claude_cli_dir;
    o["keep_text_copies"] = s.keep_text_copies;
    o["claude_click_from_bottom"] = s.claude_click_from_bottom;
    o["require_2fa"] = s.require_2fa;
    o["totp_secret"] = protect(s.totp_secret);
    OrderedJson devices = OrderedJson::array();
    for (const auto& d : s.devices) devices.push_back(device_json(d));
    o["devices"] = std::move(devices);
    // Never fall back to writing a secret in the clear.
    if (!failure.empty()) return fail(failure);
    return dump_pretty(o);
}

LoadedSettings load_settings(const std::filesystem::path& path, const platform::SecretProtector& secrets) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return {default_settings(), std::nullopt};
    auto text = read_file(path);
    if (text) {
        auto parsed = parse_settings(*text, secrets);
        if (parsed) return {std::move(*parsed), std::nullopt};
    }
    // The defaults are saved right after start; keep what the person had.
    std::filesystem::path kept = path;
    kept += fmt::format(".unreadable-{}", now_ms());
    std::filesystem::rename(path, kept, ec);
    std::string name = path.filename().string();
    std::string problem =
        ec ? fmt::format("{} couldn't be read; started with defaults, and the old file couldn't be kept aside: {}",
                         name, ec.message())
           : fmt::format("{} couldn't be read; started with defaults and kept the old file as {}", name,
                         kept.string());
    return {default_settings(), std::move(problem)};
}

void write_settings(AppState& state) {
    Result<void> saved;
    {
        // Snapshot and write under one lock: a save that began later always
        // lands later, so the file never goes back to an older record.
        std::lock_guard lock(state.settings_save_lock);
        Settings snapshot = settings_snapshot(state);
        set_saved_claude_account(snapshot.claude_account);
        auto text = settings_file_text(snapshot, protector_of(state));
        if (text) saved = platform::write_file_atomic(state.settings_path, *text, platform::FileKind::secret);
        else saved = tl::unexpected(text.error());
    }
    if (!saved) log_line(state, "err", "Couldn't save the settings: " + saved.error());
}

std::string saved_claude_account() {
    std::lock_guard lock(g_saved_claude_account_lock);
    return g_saved_claude_account;
}

}  // namespace orvel
