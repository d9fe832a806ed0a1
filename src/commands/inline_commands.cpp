/*
 * Turns the window's small requests into JSON answers inside the handler call itself. A handler
 * reads its arguments first, passes them to the helper or service that does the work and hands a
 * failure on; a command with nothing to tell answers null. The three that take a name or path from
 * the page each have their own gate: a bare name for pictures, the program's own folders for
 * opening a file, and the list of downloaded files for installing. A successful install also
 * starts the task that ends the program.
 */
#include "commands/inline_commands.hpp"

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "platform/plain_file.hpp"
#include "app/activity_log.hpp"
#include "app/devices.hpp"
#include "app/orvel_folders.hpp"
#include "app/settings_store.hpp"
#include "history/text_copies.hpp"
#include "update/update.hpp"

namespace orvel {
namespace {

// Keeps the order in which the store lists the devices; with none seen the answer is an empty
// array, not null.
nlohmann::ordered_json seen_devices(const DevicesStore& devices) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& d : devices.list()) {
        nlohmann::ordered_json item;
        item["id"] = d.id;
        item["name"] = d.name;
        item["first_seen"] = d.first_seen;
        item["last_seen"] = d.last_seen;
        out.push_back(std::move(item));
    }
    return out;
}

// Whether `path` lies inside `folder`, both resolved (".." and links followed).
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Only `folder` is resolved here. The caller must pass a resolved `path`, because the
    // comparison below works on text alone and wouldn't notice a link that leads elsewhere.
    std::error_code ec;
    auto resolved_folder = std::filesystem::weakly_canonical(folder, ec);
    if (ec) return false;
    // "/h/Orvel/a.png" against "/h/Orvel" gives "a.png", which is inside; "/h/Other/a.png" gives
    // "../Other/a.png", which is not. An empty result means that no relative path exists, as
    // between two drives. The folder itself gives "." and counts as inside.
    auto inner = path.lexically_relative(resolved_folder);
    return !inner.empty() && *inner.begin() != "..";
}

Result<void> install_update(const CommandContext& context, const std::filesystem::path& path) {
    // Only a file this run downloaded may take the program's place.
    if (!context.services.downloads->contains(path)) return fail(std::string(k_update_looks_wrong));
    // The swap comes before the exit task, so a failed one is reported by a program that goes on
    // running.
    auto swapped = context.services.install(*context.services.update_installs, *context.deps.log, path);
    if (!swapped) return swapped;
    // The exit task can outlive this call and its `context` reference, so it holds a pointer to
    // the shell alone; the shell must live until that task has run.
    Shell* shell = &context.shell;
    spawn_task(context.runtime.executor(), exit_after_update(context.deps.clock, [shell] { shell->exit(0); }),
               "exit_after_update");
    return {};
}

}  // namespace

std::string picture_media_type(std::string_view name) {
    auto dot = name.rfind('.');
    // A leading dot starts a name, not an extension, so ".png" is answered as JPEG while "a.PNG"
    // is PNG.
    if (dot == std::string_view::npos || dot == 0) return "image/jpeg";
    auto ext = to_lower_ascii(name.substr(dot + 1));
    if (ext == "png") return "image/png";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    return "image/jpeg";
}

// A phone's photo is a few megabytes; the window isn't handed more than this
// as one text.
constexpr std::size_t k_shown_picture_limit = 64 * 1024 * 1024;

Result<std::string> picture_data(const SettingsStore& settings, std::string_view name) {
    // Joining paths drops the left side when the right one is absolute or names another drive, and
    // a separator could lead into other folders. Without these characters the name stays one step
    // below the attachments folder.
    if (name.find_first_of("/\\:") != std::string_view::npos) return fail(std::string(k_not_a_picture));
    // The limit is for the file's bytes; as base64 the text becomes about a third longer.
    auto bytes = platform::read_plain_file(attachments_dir(settings) / std::string(name), k_shown_picture_limit,
                                           platform::LastLink::follow);
    if (!bytes) return tl::unexpected(bytes.error());
    return fmt::format("data:{};base64,{}", picture_media_type(name), base64_encode(*bytes));
}

std::vector<std::filesystem::path> own_folders(const SettingsStore& settings) {
    // Without a profile folder the last two entries are taken from the working directory.
    auto profile = platform::profile_dir().value_or(".");
    return {attachments_dir(settings), chats_dir(settings), created_dir(), profile / "Orvel",
            profile / "Documents" / "Orvel"};
}

Result<void> open_folder(const CommandContext& context, std::string_view path_text) {
    const std::string trimmed = trim(path_text);
    // A setting of blanks alone counts as not set, and is answered before anything is created on
    // the disk.
    if (trimmed.empty()) return fail(std::string(k_no_folder_set));
    const std::filesystem::path path(trimmed);
    std::error_code ec;
    std::filesystem::create_directories(path, ec);  // a failure shows in the next step
    // Overwrites the `ec` of the step before, so a path that names an existing file still reaches
    // the check below. Links are followed: a link to a folder is opened as a folder.
    auto status = std::filesystem::status(path, ec);
    if (ec) return fail(ec.message());
    if (!std::filesystem::exists(status)) return fail(std::error_code(ENOENT, std::generic_category()).message());
    if (!std::filesystem::is_directory(status)) {
        // Opening a file runs its default program: the page may do that only
        // for files this program keeps, never for any path it names.
        auto resolved = std::filesystem::weakly_canonical(path, ec);
        // Stays false when the path can't be resolved, so such a file is refused.
        bool ours = false;
        if (!ec)
            for (const auto& folder : own_folders(*context.deps.settings)) ours = ours || lies_in(resolved, folder);
        if (!ours) return fail(std::string(k_not_our_file));
    }
    return context.services.open(path);
}

void add_inline_commands(CommandTable& table) {
    using Json = nlohmann::ordered_json;
    add_in_place(table, "my_devices", [](const CommandContext& c, const CommandCall&) -> Result<Json> {
        return seen_devices(*c.deps.devices);
    });
    add_in_place(table, "picture_data", [](const CommandContext& c, const CommandCall& call) -> Result<Json> {
        auto name = arg_text(call, "name");
        if (!name) return tl::unexpected(name.error());
        auto url = picture_data(*c.deps.settings, *name);
        if (!url) return tl::unexpected(url.error());
        return *url;
    });
    add_in_place(table, "open_folder", [](const CommandContext& c, const CommandCall& call) -> Result<Json> {
        auto path = arg_text(call, "path");
        if (!path) return tl::unexpected(path.error());
        auto opened = open_folder(c, *path);
        if (!opened) return tl::unexpected(opened.error());
        return nullptr;
    });
    add_in_place(table, "approvals_waiting", [](const CommandContext& c, const CommandCall&) -> Result<Json> {
        return c.services.approvals->waiting();
    });
    add_in_place(table, "approvals_reply", [](const CommandContext& c, const CommandCall& call) -> Result<Json> {
        auto id = arg_text(call, "id");
        if (!id) return tl::unexpected(id.error());
        // Without a usable flag the request stays unanswered; it isn't taken for a yes or a no.
        auto allow = arg_flag(call, "allow");
        if (!allow) return tl::unexpected(allow.error());
        return c.services.approvals->answer(*id, *allow);
    });
    add_in_place(table, "install_update", [](const CommandContext& c, const CommandCall& call) -> Result<Json> {
        auto path = arg_text(call, "path");
        if (!path) return tl::unexpected(path.error());
        auto installed = install_update(c, std::filesystem::path(*path));
        if (!installed) return tl::unexpected(installed.error());
        return nullptr;
    });
}

}  // namespace orvel
