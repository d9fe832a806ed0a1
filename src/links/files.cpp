#include "links/files.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "api/guard.hpp"
#include "app/activity_log.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "links/files_rules.hpp"
#include "platform/drives.hpp"
#include "platform/file_access.hpp"
#include "platform/plain_file.hpp"
#include "platform/folders.hpp"
#include "platform/secrets.hpp"

namespace orvel {
namespace {

using nlohmann::json;

// A place the phone sees but may not write to, as the phone is told: what
// is there starts by itself, lets someone in or tells an agent what to run.
constexpr std::string_view k_folder_not_shared_text =
    "That folder isn't shared with the phone: what is in it can run on this PC by itself, so nothing is saved there "
    "from the phone. Save the file in another folder.";
constexpr std::string_view k_name_not_shared_text =
    "A file of that name isn't shared with the phone there: it can run on this PC by itself. Save it under another "
    "name or in another folder.";

// One read of a file on its way to the phone: big enough to keep the hops to
// the blocking pool few, small enough to hold one per download.
constexpr std::size_t k_send_piece = 128 * 1024;


// Where a path leads, links followed. A relative path (it would depend on
// where the program happens to run) and anything in a kept folder get the
// same text as a path that isn't there, so the phone can't tell them apart.
// The system's calls read a path only up to a NUL byte, so a text holding one
// isn't the path it seems to be: it leads nowhere either.
Result<fs::path> resolve_reachable(const std::string& text, const KeptPlaces& kept) {
    fs::path path{text};
    if (!path.is_absolute() || text.find('\0') != std::string::npos) return fail(system_error_text(ENOENT));
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return fail(ec.message());
    if (kept.covers(resolved)) return fail(system_error_text(ENOENT));
    return resolved;
}

// A name or path as the answer shows it: UTF-8, with U+FFFD for what isn't.
std::string shown(const fs::path& path) { return decode_lossy(path.string()); }

json folder_item(const std::string& folder_text, const platform::FolderEntry& entry) {
    return json{
        {"dir", entry.folder},
        {"modified", static_cast<std::uint64_t>(std::max<std::int64_t>(entry.modified_ms, 0))},
        {"name", decode_lossy(entry.name)},
        {"path", shown(fs::path(folder_text) / entry.name)},
        {"size", entry.folder ? 0 : entry.size},
    };
}

struct Listed {
    json answer;
    bool cut = false;  // the folder held more than `k_listed_entries`
};

Result<Listed> folder_listing(const std::string& folder_text, const KeptPlaces& kept) {
    auto folder = resolve_reachable(folder_text, kept);
    if (!folder) return fail(folder.error());
    auto listing = platform::list_folder(*folder, k_listed_entries);
    if (!listing) return fail(listing.error());
    json items = json::array();
    for (const auto& entry : listing->entries)
        if (!entry.hidden) items.push_back(folder_item(folder_text, entry));
    sort_file_items(items);
    json answer{{"items", std::move(items)}, {"parent", parent_text(folder_text)}, {"path", folder_text}};
    // Phones that know the key say the list is cut; older ones skip it.
    if (listing->cut) answer["truncated"] = true;
    return Listed{std::move(answer), listing->cut};
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The person's main folders, then the drives; not sorted.
json starting_places() {
    json items = json::array();
    auto profile = platform::profile_dir();
    if (profile && is_valid_utf8(profile->string())) {
        for (const char* label : {"Desktop", "Documents", "Downloads", "Pictures", "Videos", "Music"}) {
            fs::path place = *profile / label;
            if (is_folder(place)) items.push_back({{"dir", true}, {"name", label}, {"path", shown(place)}, {"place", true}});
        }
        if (is_folder(*profile)) items.push_back({{"dir", true}, {"name", "Home"}, {"path", shown(*profile)}, {"place", true}});
    }
    for (const auto& root : platform::drive_roots())
        if (is_folder(root)) items.push_back({{"dir", true}, {"drive", true}, {"name", shown(root)}, {"path", shown(root)}});
    return json{{"items", std::move(items)}, {"parent", nullptr}, {"path", ""}};
}

struct OpenedFile {
    enum class State { opened, missing, too_big, unreadable };
    State state = State::missing;
    std::shared_ptr<platform::FileReader> reader;
    std::uint64_t size = 0;
    std::string error;
};

OpenedFile open_file_to_send(const std::string& path_text, const KeptPlaces& kept) {
    OpenedFile out;
    auto resolved = resolve_reachable(path_text, kept);
    if (!resolved) return out;
    std::error_code ec;
    auto status = fs::status(*resolved, ec);
    if (ec || !fs::is_regular_file(status)) return out;
    // Looked at again once open: what is there now may not be what was.
    auto opened = platform::open_plain_file(*resolved, platform::LastLink::follow);
    if (!opened) {
        out.state = OpenedFile::State::unreadable;
        out.error = opened.error();
        return out;
    }
    out.size = opened->size;
    if (out.size > k_file_send_limit) {
        out.state = OpenedFile::State::too_big;
        return out;
    }
    out.state = OpenedFile::State::opened;
    out.reader = std::move(opened->reader);
    return out;
}

struct Sending {
    std::shared_ptr<ActivityLog> log;
    std::shared_ptr<platform::FileReader> reader;
    std::string name;
    std::uint64_t size = 0;  // as the file was opened: the length the answer announces
};

// Streams the file piece by piece, as long as it was when it was opened: a
// file that grew meanwhile is sent as it was. One that got shorter can't
// fill the announced length, so the stream is cut and the phone never takes
// a cut-off file for the whole one.
Task<void> send_file_pieces(std::shared_ptr<Sending> sending, std::shared_ptr<http::StreamSink> sink) {
    std::uint64_t sent = 0;
    while (sent < sending->size) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(k_send_piece, sending->size - sent));
        auto read_piece = [reader = sending->reader, want] { return reader->read_some(want); };
        Result<std::string> piece = co_await run_blocking(std::move(read_piece));
        if (!piece) {
            sending->log->add("err", fmt::format("Couldn't read that file: {}", piece.error()));
            throw http::StreamCut("read failed");
        }
        if (piece->empty()) {
            sending->log->add("err", fmt::format("{} got shorter while it was sent", sending->name));
            throw http::StreamCut("file shrank");
        }
        sent += piece->size();
        bool written = co_await sink->write(std::move(*piece));
        if (!written) co_return;
    }
    sending->log->info(fmt::format("Sent {} to the phone ({} KB)", sending->name, sent / 1024));
}

struct SaveOutcome {
    // `refused`: the folder, or that name in it, is one the phone may not
    // write to, though the phone may see it; `error` says which.
    enum class State { saved, no_folder, no_name, refused, failed };
    State state = State::no_folder;
    std::string saved;  // the final name
    std::string error;
};

SaveOutcome failed_save(std::string error) { return {SaveOutcome::State::failed, {}, std::move(error)}; }

SaveOutcome refused_save(std::string_view why) { return {SaveOutcome::State::refused, {}, std::string(why)}; }

// `hidden` are the places the phone can't even see, which are missing as far
// as it knows; `kept` those it may not write to.
SaveOutcome save_upload(const std::string& folder_text, const std::string& proposed, const std::string& body,
                        const KeptPlaces& hidden, const KeptPlaces& kept) {
    SaveOutcome out;
    auto folder = resolve_reachable(folder_text, hidden);
    if (!folder || !is_folder(*folder)) return out;
    auto clean = clean_upload_name(proposed);
    if (!clean) {
        out.state = SaveOutcome::State::no_name;
        return out;
    }
    if (kept.covers(*folder)) return refused_save(k_folder_not_shared_text);
    if (kept.keeps_file(*folder, folder_text, numbered_name(*clean, 1))) return refused_save(k_name_not_shared_text);
    // Written whole under a name of its own first: a full disk leaves no cut
    // file under the name the phone sees.
    auto file = platform::create_temporary_file(*folder);
    if (!file) return failed_save(file.error());
    if (auto written = (*file)->write(body); !written) return failed_save(written.error());
    // Each try takes the name only if nothing is there, so two uploads of
    // one name at once end up as two files. It ends: every "taken" is a
    // different entry of a folder that holds finitely many.
    for (unsigned long number = 1;; ++number) {
        std::string candidate = numbered_name(*clean, number);
        if (kept.keeps_file(*folder, folder_text, candidate)) return refused_save(k_name_not_shared_text);
        auto moved = (*file)->move_to(*folder / candidate);
        if (moved.state == platform::NewFileState::taken) continue;
        if (moved.state == platform::NewFileState::failed) return failed_save(moved.error);
        out.state = SaveOutcome::State::saved;
        out.saved = candidate;
        return out;
    }
}

}  // namespace

namespace {

// Links in a chain followed to find where a kept place really is.
constexpr int k_link_hops = 8;

// Resolved like the paths they are compared with; a place that doesn't
// exist yet is kept as it would be once made, and a link whose target is
// missing as that target, which is where a new file would land.
std::vector<fs::path> resolved_places(const std::vector<fs::path>& places) {
    std::vector<fs::path> resolved;
    for (fs::path place : places) {
        std::error_code ec;
        for (int hop = 0; hop < k_link_hops && fs::is_symlink(place, ec); ++hop) {
            fs::path target = fs::read_symlink(place, ec);
            if (ec) break;
            place = target.is_absolute() ? target : place.parent_path() / target;
        }
        fs::path path = fs::weakly_canonical(place, ec);
        resolved.push_back(ec ? place.lexically_normal() : path);
    }
    return resolved;
}

// The last name of a folder's path, a trailing separator or not.
fs::path last_name(const fs::path& folder) {
    fs::path normal = folder.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    return normal.filename();
}

// Claude Code runs the hooks of its settings files, the user's and each
// project's: "settings.json", "settings.local.json" and the like in a
// folder ".claude".
bool agent_settings_file(const fs::path& folder, const std::string& name) {
    return last_name(folder) == ".claude" && name.starts_with("settings") && name.ends_with(".json");
}

}  // namespace

KeptPlaces::KeptPlaces(std::vector<fs::path> folders, std::vector<fs::path> files, bool agent_settings)
    : m_folders(resolved_places(folders)), m_files(resolved_places(files)), m_agent_settings(agent_settings) {}

KeptPlaces KeptPlaces::of_program(const fs::path& settings_path, const platform::SecretProtector& secrets) {
    return KeptPlaces({settings_path.parent_path(), secrets.key_file().parent_path()});
}

KeptPlaces KeptPlaces::for_saving(const fs::path& settings_path, const platform::SecretProtector& secrets) {
    std::vector<fs::path> folders{settings_path.parent_path(), secrets.key_file().parent_path()};
    platform::RunningPlaces running = platform::running_places();
    for (auto& folder : running.folders) folders.push_back(std::move(folder));
    // The user's own agent settings, by name too: the folder may be a link
    // to one that isn't called ".claude".
    if (auto profile = platform::profile_dir()) {
        for (const char* name : {"settings.json", "settings.local.json"})
            running.files.push_back(*profile / ".claude" / name);
    }
    return KeptPlaces(std::move(folders), std::move(running.files), true);
}

bool KeptPlaces::keeps_file(const fs::path& folder, const fs::path& asked, const std::string& name) const {
    if (covers(folder)) return true;
    fs::path path = folder / name;
    if (std::find(m_files.begin(), m_files.end(), path) != m_files.end()) return true;
    return m_agent_settings && (agent_settings_file(folder, name) || agent_settings_file(asked, name));
}

bool KeptPlaces::covers(const fs::path& path) const {
    for (const auto& folder : m_folders) {
        auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
        // A trailing "/" leaves an empty last part that names nothing more.
        if (f == folder.end() || (std::next(f) == folder.end() && f->empty())) return true;
    }
    return false;
}

Task<http::Reply> get_files_list(LinksDeps deps, http::Request request) {
    std::string path = query_text(request, "path");
    if (trim(decode_lossy(path)).empty()) {
        auto list_places = [] { return starting_places(); };
        co_return http::json_response(200, co_await run_blocking(std::move(list_places)));
    }
    auto list = [path, kept = KeptPlaces::of_program(*deps.settings_path, *deps.secrets)] {
        return folder_listing(path, kept);
    };
    auto answer = co_await run_blocking(std::move(list));
    if (!answer) co_return error_response(*deps.log, 404, fmt::format("Couldn't open that folder: {}", answer.error()));
    if (answer->cut)
        deps.log->info(fmt::format("The phone was shown the first {} entries of a folder that holds more",
                                      k_listed_entries));
    co_return http::json_response(200, answer->answer);
}

Task<http::Reply> get_files_get(LinksDeps deps, http::Request request) {
    std::string path = query_text(request, "path");
    auto open = [path, kept = KeptPlaces::of_program(*deps.settings_path, *deps.secrets)] {
        return open_file_to_send(path, kept);
    };
    OpenedFile file = co_await run_blocking(std::move(open));
    switch (file.state) {
        case OpenedFile::State::missing:
            co_return error_response(*deps.log, 404, "That file isn't on the PC any more.");
        case OpenedFile::State::too_big:
            co_return error_response(*deps.log, 413,
                                     fmt::format("That file is too big to open on the phone ({} MB; {} MB at most).",
                                                 file.size / 1'048'576, k_file_send_limit / 1'048'576));
        case OpenedFile::State::unreadable:
            co_return error_response(*deps.log, 500, fmt::format("Couldn't read that file: {}", file.error));
        case OpenedFile::State::opened: break;
    }
    std::string name = decode_lossy(fs::path(path).filename().string());
    if (name.empty()) name = "file";
    auto sending = std::make_shared<Sending>(Sending{deps.log, std::move(file.reader), name, file.size});
    http::Streamed answer;
    answer.length = file.size;
    answer.headers.set("content-type", mime_for_extension(name));
    answer.headers.set("x-orvel-file-name", file_name_header(name));
    answer.producer = [sending](std::shared_ptr<http::StreamSink> sink) {
        return send_file_pieces(sending, std::move(sink));
    };
    co_return answer;
}

Task<http::Reply> post_files_put(LinksDeps deps, http::Request request) {
    std::string folder = query_text(request, "folder");
    std::size_t length = request.body.size();
    auto save = [folder, name = query_text(request, "name"), body = std::move(request.body),
                 hidden = KeptPlaces::of_program(*deps.settings_path, *deps.secrets),
                 kept = KeptPlaces::for_saving(*deps.settings_path, *deps.secrets)] {
        return save_upload(folder, name, body, hidden, kept);
    };
    SaveOutcome outcome = co_await run_blocking(std::move(save));
    switch (outcome.state) {
        case SaveOutcome::State::no_folder:
            co_return error_response(*deps.log, 404, "That folder isn't on the PC any more.");
        case SaveOutcome::State::no_name: co_return error_response(*deps.log, 400, "The file has no name.");
        case SaveOutcome::State::refused: co_return error_response(*deps.log, 403, outcome.error);
        case SaveOutcome::State::failed:
            co_return error_response(*deps.log, 500, fmt::format("Couldn't save it on the PC: {}", outcome.error));
        case SaveOutcome::State::saved: break;
    }
    std::string saved = decode_lossy(outcome.saved);
    deps.log->info(fmt::format("Saved {} from the phone ({} KB)", saved, length / 1024));
    co_return http::json_response(200, json{{"path", shown(fs::path(folder) / outcome.saved)}, {"saved", saved}});
}

}  // namespace orvel
