/*
 * Handles the window's short commands on settings, two-step verification, pictures, Google Drive,
 * models and linked devices. A changing command saves first; only after that does it write its log
 * line, update what is held in memory or start follow-up work, so a failed save leaves these
 * untouched and is answered with words on what still stands. The settings changes are functions
 * handed to `commit`, which may run them more than once, so they must give the same result when
 * repeated. The commands are registered in three groups: fixed steps, reading, and those with
 * arguments.
 */
#include "commands/quick_commands.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "app/activity_log.hpp"
#include "app/codes.hpp"
#include "app/devices.hpp"
#include "app/link_codes.hpp"
#include "app/model_registry.hpp"
#include "app/settings_store.hpp"
#include "app/window_events.hpp"
#include "app/orvel_folders.hpp"
#include "app/twofa.hpp"
#include "links/drive_store.hpp"
#include "links/machines.hpp"
#include "core/json_io.hpp"
#include "commands/qr_svg.hpp"

namespace orvel {

// `what_stands` is inserted after "so" and before a full stop, so it must be a clause with a small
// first letter and no end mark, like "the model is still off".
std::string settings_not_saved_text(std::string_view what_stands) {
    return fmt::format("Orvel Desktop couldn't save its settings, so {}. Make room on the disk and try again.",
                       what_stands);
}

// Nothing is escaped here: the id and the secret must already be fit for a URI, as base32 letters
// and digits are. The six digits and 30 seconds tell the authenticator app how to make codes, and
// must match what `totp_check` accepts.
std::string otpauth_uri(std::string_view pc_id, std::string_view secret) {
    return fmt::format("otpauth://totp/Orvel%20Desktop:{}?secret={}&issuer=Orvel%20Desktop&digits=6&period=30",
                       pc_id, secret);
}

OrderedJson twofa_setup(TwoStepVerification& two_step, const SettingsStore& settings) {
    // Twenty random bytes are 160 bits; at five bits a character that makes 32 base32 characters
    // with no padding.
    std::string secret = base32_encode(random_bytes(20));
    // Held only as pending: the settings don't change until `twofa_enable` sees a right code.
    // Calling the setup again replaces the secret, so codes from a picture scanned earlier no
    // longer match.
    two_step.set_pending_secret(secret);
    auto uri = otpauth_uri(settings.snapshot().pc_id, secret);
    OrderedJson out;
    out["secret"] = secret;
    // The picture and the plain secret carry the same key, so a person who can't scan can type it.
    out["qr_svg"] = render_qr_svg(uri);
    return out;
}

Result<void> twofa_enable(TwoStepVerification& two_step, SettingsStore& settings, ActivityLog& log,
                          std::string_view code) {
    // Nothing is pending before a setup or after a successful enable, so a second enable asks the
    // person to start again.
    auto secret = two_step.pending_secret();
    if (!secret) return fail(std::string(k_twofa_start_again));
    // A wrong code keeps the secret pending, so the next code can be tried.
    if (!totp_check(*secret, code)) return fail(std::string(k_twofa_wrong_code));
    // Unsaved, the secret stays pending: the next code tries again.
    auto saved = settings.commit([&](Settings& s) {
        // Copied, not moved: the change may run again, and a retry after a failed save needs the
        // secret too.
        s.totp_secret = *secret;
        s.require_2fa = true;
        // Every phone verifies itself once with a code.
        s.devices.clear();
    });
    if (!saved) return fail(settings_not_saved_text("two-step verification is still off"));
    // Comes after the save, because dropping the secret earlier would force a new setup whenever
    // the disk is full.
    two_step.set_pending_secret(std::nullopt);
    log.info("Two-step verification is on: each phone must be verified once with a code");
    return {};
}

namespace {

// Looks only at the last extension, in any case: "a.PNG" and "a.tar.jpg" pass, "png" without a dot
// doesn't. The file's content isn't read.
bool is_picture_name(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    auto ext = to_lower_ascii(std::string_view(name).substr(dot + 1));
    return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp" || ext == "gif";
}

// The file clock may count from another epoch than the system clock, so the time is converted
// before it is counted from 1970.
std::int64_t unix_ms(std::filesystem::file_time_type t) {
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

}  // namespace

// Never fails towards the caller: a missing or unreadable folder gives an empty list.
std::vector<PictureEntry> list_pictures(const std::filesystem::path& folder) {
    std::vector<PictureEntry> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // A read error partway ends the walk but keeps the pictures found so far.
        if (ec) break;
        std::string name = it->path().filename().string();
        // The names go into JSON, and nlohmann's `dump` throws by default on text that isn't
        // UTF-8; one such name would spoil the whole answer.
        if (!is_valid_utf8(name) || !is_picture_name(name)) continue;
        std::error_code entry_ec;
        auto written = it->last_write_time(entry_ec);
        // A file may vanish between the listing and this call. Without a time it can't be placed
        // in the order, so it is left out.
        if (entry_ec) continue;
        auto size = it->file_size(entry_ec);
        // On failure `file_size` returns the largest value of its type, so zero is put in its
        // place; the picture is still listed.
        if (entry_ec) size = 0;
        auto when = unix_ms(written);
        if (when < 0) continue;  // before 1970
        out.push_back({std::move(name), when, size});
    }
    // Newest first; pictures of the same millisecond keep the order of the listing.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.when > b.when; });
    return out;
}

namespace {

Result<OrderedJson> set_model_enabled(SettingsStore& settings, ModelRegistry& models, const WindowEvents& events,
                                      const std::string& id, bool enabled) {
    auto saved = settings.commit([&](Settings& s) {
        // Erasing before adding keeps the id in the list at most once, however often the model is
        // switched off or the change is run.
        std::erase(s.disabled, id);
        if (!enabled) s.disabled.push_back(id);
    });
    // Returns before the model list is touched, so the list shown and the saved setting don't
    // part. The text names the old state, the opposite of what was asked.
    if (!saved) return fail(settings_not_saved_text(enabled ? "the model is still off" : "the model is still on"));
    // The list follows the setting as it stands, under the settings lock: a
    // model refresh switches its list under the same lock, so whichever comes
    // last, the list ends up as the saved setting says.
    settings.read([&](const Settings& s) {
        models.set_enabled(id, std::find(s.disabled.begin(), s.disabled.end(), id) == s.disabled.end());
    });
    // Sent once the lock of `read` has been released, so whoever reacts to it doesn't run under
    // that lock.
    events.state_changed();
    return nullptr;
}

// A pair by position: whether a client id is set, then the account's e-mail. The e-mail is given
// only while a refresh token is kept, so an empty second text means signed out.
OrderedJson gdrive_status(const DriveStore& drive) {
    auto store = drive.read();
    return OrderedJson::array({!store.client_id.empty(), store.refresh.empty() ? std::string() : store.email});
}

constexpr std::string_view k_drive_not_saved =
    "Orvel Desktop couldn't save the Google Drive settings, so they are as they were. Make room on the disk and "
    "try again.";

Result<OrderedJson> gdrive_save_client(DriveStore& drive, const std::string& id, const std::string& secret) {
    // Pasted ids often bring blanks or a line break along; trimmed first, they don't count as a
    // different client in the comparison below.
    const std::string client_id = trim(id), client_secret = trim(secret);
    // A failed write leaves the file, and so the card, as it was.
    auto saved = drive.change([&](gdrive::Store& store) {
        // Tokens belong to the client they were issued to, so a new id ends the sign-in. Saving
        // the same id with another secret keeps it. The comparison has to come before the new id
        // is stored.
        if (client_id != store.client_id) {
            store.refresh.clear();
            store.access.clear();
            store.email.clear();
        }
        store.client_id = client_id;
        store.client_secret = client_secret;
        return true;
    });
    if (!saved) return fail(std::string(k_drive_not_saved));
    return nullptr;
}

Result<OrderedJson> gdrive_sign_out(ActivityLog& log, DriveStore& drive) {
    // The client id and secret stay, so signing in again doesn't need them typed once more.
    auto saved = drive.change([](gdrive::Store& store) {
        store.refresh.clear();
        store.access.clear();
        store.email.clear();
        return true;
    });
    if (!saved) return fail(std::string(k_drive_not_saved));
    log.info("Signed out of Google Drive");
    return nullptr;
}

// What keeps the login entry from being written or removed, in words for the person.
std::string autostart_failure_words(std::string_view system_text) {
    // Looks for the system's English wording inside a longer message. A text in other words isn't
    // an error here: it gets the general answer at the end, which points to the log.
    if (system_text.find("No space left on device") != std::string_view::npos ||
        system_text.find("File too large") != std::string_view::npos ||
        system_text.find("Disk quota exceeded") != std::string_view::npos)
        return "the disk is full";
    if (system_text.find("Permission denied") != std::string_view::npos ||
        system_text.find("Read-only file system") != std::string_view::npos)
        return "the folder for programs that start at login can't be written";
    return "the system refused it (the activity log has its reason)";
}

Result<OrderedJson> set_autostart(const CommandContext& c, bool on) {
    const auto* autostart = c.shell.autostart();
    // The shell gives null where it has no way to start programs at login; this check must stay
    // ahead of the calls below.
    if (autostart == nullptr) return fail("Starting at login isn't available here.");
    // The switch shows whether the entry is there, and a failed write leaves
    // none; the answer says why in plain words, the log keeps the system's.
    auto done = on ? autostart->enable() : autostart->disable();
    if (!done) {
        // The log gets the system's own text, since the words shown to the person may be no more
        // than a general reason.
        c.deps.log->add("err", fmt::format("Couldn't change the start at login: {}", done.error()));
        const std::string words = autostart_failure_words(done.error());
        if (on) return fail(fmt::format("Couldn't set Orvel to start at login: {}.", words));
        return fail(fmt::format("Couldn't stop Orvel from starting at login: {}.", words));
    }
    return nullptr;
}

Result<OrderedJson> remove_device(SettingsStore& settings, ActivityLog& log, const std::string& id) {
    // Set inside the change and read after it. Each run assigns it afresh, from a list that still
    // holds the phone if it was there at all.
    bool removed = false;
    auto saved = settings.commit(
        [&](Settings& s) { removed = std::erase_if(s.devices, [&](const Device& d) { return d.id == id; }) > 0; });
    if (!saved) return fail(settings_not_saved_text("the phone is still verified"));
    // An unknown id isn't an error: the command still answers null, only without a log line, so
    // pressing the button twice does no harm.
    if (removed) log.info("Removed a verified phone");
    return nullptr;
}

// Builds a fresh list on each call, with the clock's present time passed to the lookup; nothing is
// kept here between calls.
OrderedJson peer_requests(const CommandContext& c) {
    auto out = OrderedJson::array();
    for (const auto& r : c.services.links->waiting(c.deps.clock->now_ms())) {
        OrderedJson item;
        item["pc"] = r.pc;
        item["name"] = r.name;
        // Where the request came from: the name is whatever the asker typed,
        // so the window shows the address beside it.
        item["reach"] = r.reach;
        item["at"] = r.at;
        out.push_back(std::move(item));
    }
    return out;
}

// Keeps the order it is given, so the newest-first sorting of `list_pictures` reaches the page.
OrderedJson pictures_json(const std::vector<PictureEntry>& pictures) {
    auto out = OrderedJson::array();
    for (const auto& p : pictures) {
        OrderedJson item;
        item["name"] = p.name;
        item["when"] = p.when;
        item["size"] = p.size;
        out.push_back(std::move(item));
    }
    return out;
}

// A command that commits `change` to the settings and answers null; unsaved,
// it answers that `what_stands` and changes nothing.
void add_settings_step(CommandTable& table, std::string name, std::function<void(Settings&)> change,
                       std::string what_stands, std::string done_line = {}) {
    // The handler lives in the table and can be called again and again, so it owns its change and
    // texts, and passes the change on without moving it.
    add_in_place(table, std::move(name),
                 [change = std::move(change), what_stands = std::move(what_stands),
                  done_line = std::move(done_line)](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        if (!c.deps.settings->commit(change)) return fail(settings_not_saved_text(what_stands));
        // Reached only after a successful save; a step registered without a line stays silent in
        // the log.
        if (!done_line.empty()) c.deps.log->info(done_line);
        return nullptr;
    });
}

void add_settings_steps(CommandTable& table) {
    add_in_place(table, "new_access_code", [](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        // Made once: the commit runs its change on a copy and then on the record.
        const std::string code = make_access_code();
        // The commit takes the finished code by reference. Making it inside the change could give
        // the copy and the record different codes.
        if (!c.deps.settings->commit([&code](Settings& s) { s.access_code = code; }))
            return fail(settings_not_saved_text("the access code is still the one phones use now"));
        c.deps.log->info(k_new_code_line);
        return nullptr;
    });
    // Clears the flag, the secret and the verified phones in one commit, so no save can leave
    // verification on without a secret. Turning it on later needs a new setup.
    add_settings_step(
        table, "twofa_disable",
        [](Settings& s) {
            s.require_2fa = false;
            s.totp_secret.clear();
            s.devices.clear();
        },
        "two-step verification is still on", "Two-step verification is off");
    // Gives no log line, so this sign-out leaves no entry.
    add_settings_step(
        table, "account_sign_out",
        [](Settings& s) {
            s.account_token.clear();
            s.account_email.clear();
        },
        "this PC is still signed in to your Orvel account");
    add_in_place(table, "clear_logs", [](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        c.deps.log->clear();
        return nullptr;
    });
    add_in_place(table, "gdrive_sign_out", [](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        return gdrive_sign_out(*c.deps.log, *c.services.drive);
    });
    add_in_place(table, "chatgpt_sign_out", [](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        // Written out rather than made with the helper above, because a model refresh must follow
        // the save.
        if (!c.deps.settings->commit([](Settings& s) { s.chatgpt.reset(); }))
            return fail(settings_not_saved_text("this PC is still signed in to ChatGPT"));
        c.deps.log->info("Signed out of ChatGPT");
        // Started as its own task, so the answer doesn't wait for it. It comes after the commit,
        // so the refresh works with the settings already signed out.
        spawn_task(c.runtime.executor(), c.services.refresh_models(c.deps.backends), "refresh_model_list");
        return nullptr;
    });
}

void add_reading_commands(CommandTable& table) {
    add_in_place(table, "gdrive_status", [](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        return gdrive_status(*c.services.drive);
    });
    add_in_place(table, "get_logs", [](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        return c.deps.log->entries_json();
    });
    add_in_place(table, "peer_requests", [](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        return peer_requests(c);
    });
    // Reads the folder anew on each call, so added or deleted pictures show without any cache to
    // clear.
    add_in_place(table, "list_pictures", [](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        return pictures_json(list_pictures(attachments_dir(*c.deps.settings)));
    });
    // Grouped here as it takes no arguments and saves nothing, yet each call does replace the
    // pending secret.
    add_in_place(table, "twofa_setup", [](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        return twofa_setup(*c.deps.two_step, *c.deps.settings);
    });
}

// These handlers return at the first argument that is missing or unusable, before any service is
// called, so a bad call changes nothing.
void add_argument_commands(CommandTable& table) {
    add_in_place(table, "set_model_enabled",
                 [](const CommandContext& c, const CommandCall& call) -> Result<OrderedJson> {
        auto id = arg_text(call, "id");
        if (!id) return tl::unexpected(id.error());
        auto enabled = arg_flag(call, "enabled");
        if (!enabled) return tl::unexpected(enabled.error());
        return set_model_enabled(*c.deps.settings, *c.deps.models, *c.deps.events, *id, *enabled);
    });
    add_in_place(table, "gdrive_save_client",
                 [](const CommandContext& c, const CommandCall& call) -> Result<OrderedJson> {
        auto id = arg_text(call, "id");
        if (!id) return tl::unexpected(id.error());
        auto secret = arg_text(call, "secret");
        if (!secret) return tl::unexpected(secret.error());
        return gdrive_save_client(*c.services.drive, *id, *secret);
    });
    add_in_place(table, "set_autostart", [](const CommandContext& c, const CommandCall& call) -> Result<OrderedJson> {
        auto on = arg_flag(call, "on");
        if (!on) return tl::unexpected(on.error());
        return set_autostart(c, *on);
    });
    add_in_place(table, "twofa_enable", [](const CommandContext& c, const CommandCall& call) -> Result<OrderedJson> {
        auto code = arg_text(call, "code");
        if (!code) return tl::unexpected(code.error());
        auto enabled = twofa_enable(*c.deps.two_step, *c.deps.settings, *c.deps.log, *code);
        if (!enabled) return tl::unexpected(enabled.error());
        return nullptr;
    });
    add_in_place(table, "remove_device", [](const CommandContext& c, const CommandCall& call) -> Result<OrderedJson> {
        auto id = arg_text(call, "id");
        if (!id) return tl::unexpected(id.error());
        return remove_device(*c.deps.settings, *c.deps.log, *id);
    });
    add_in_place(table, "forget_pc", [](const CommandContext& c, const CommandCall& call) -> Result<OrderedJson> {
        auto name = arg_text(call, "name");
        if (!name) return tl::unexpected(name.error());
        auto removed = c.services.machines->forget(*c.deps.clock, *c.deps.log, *c.deps.link_codes, *name);
        // This failure is a structure with more than words in it; only its text goes to the page.
        if (!removed) return tl::unexpected(removed.error().text);
        return *removed;
    });
    add_in_place(table, "unlink_device", [](const CommandContext& c, const CommandCall& call) -> Result<OrderedJson> {
        auto id = arg_text(call, "id");
        if (!id) return tl::unexpected(id.error());
        auto forgotten = forget_device(*c.deps.devices, *c.deps.settings, *id);
        // A failed save is told apart because the device is then still linked and trying again
        // makes sense. Other failures are answered as a device that is already gone.
        if (!forgotten && forgotten.error().kind == devices::ForgetFailure::not_saved)
            return fail(std::string(k_device_not_unlinked));
        if (!forgotten) return fail(std::string(k_device_gone));
        return nullptr;
    });
}

}  // namespace

// The groups don't depend on each other; their order here sets only the order of registration.
void add_quick_commands(CommandTable& table) {
    add_settings_steps(table);
    add_reading_commands(table);
    add_argument_commands(table);
}

}  // namespace orvel
