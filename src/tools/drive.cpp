/*
 * Searches Google Drive and downloads single files, answering the agent with one text for success
 * or failure. Both tools first get an access token, then build their requests through drive_get. A
 * search is one request whose answer becomes lines of text. A download takes two: the file's name
 * and type choose what to fetch, then the body streams into a hidden part file that is renamed
 * into place once complete. Disk work goes through run_blocking, and each step is awaited before
 * the next, so the part file is opened, written, closed and moved in that order.
 */
#include "tools/drive.hpp"

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/text.hpp"
#include "http/api.hpp"
#include "http/client.hpp"
#include "platform/folders.hpp"
#include "app/activity_log.hpp"
#include "app/endpoints.hpp"
#include "links/drive_token.hpp"
#include "tools/new_file.hpp"

namespace orvel::tools {

namespace {

using nlohmann::json;

// Folders carry this prefix too, so a match alone doesn't mean the file can be exported.
constexpr std::string_view k_google_apps = "application/vnd.google-apps.";
// Pieces of a download are gathered to this much before each write.
constexpr std::size_t k_write_batch = 1024 * 1024;

std::string text_of(const json& object, std::string_view key) { return json_text_or(object, key); }

// The path goes into the address as it stands, while the query is form-encoded. A caller that puts
// an id in the path must check it with is_drive_file_id first.
http::ClientRequest drive_get(const Endpoints& endpoints, const std::string& token, std::string path,
                              const std::vector<std::pair<std::string, std::string>>& query) {
    http::ClientRequest request;
    request.url = fmt::format("{}{}?{}", endpoints.google_drive, path, form_encode(query));
    request.headers.add("authorization", "Bearer " + token);
    // Plain http is allowed only when the endpoints permit it for loopback; otherwise the token
    // travels over https alone.
    request.https_only = !endpoints.allow_loopback_http;
    return request;
}

// The message of Google's error object, when the answer is one.
std::optional<std::string> google_error(const json& answer) {
    // Each level is checked for its type before it is read, so an answer of another shape gives
    // nothing instead of throwing. Both tools call this before reading fields, because they don't
    // look at the HTTP status of a JSON answer.
    if (!answer.is_object()) return std::nullopt;
    auto error = answer.find("error");
    if (error == answer.end() || !error->is_object()) return std::nullopt;
    auto message = error->find("message");
    if (message == error->end() || !message->is_string()) return std::nullopt;
    return message->get<std::string>();
}

// One line per file as "id | name | type | modified time", with no line break after the last. The
// id comes first because drive_download takes it as file_id.
std::string file_lines(const json& files) {
    std::string lines;
    for (const auto& file : files) {
        if (!lines.empty()) lines += '\n';
        lines += fmt::format("{} | {} | {} | {}", text_of(file, "id"), text_of(file, "name"), text_of(file, "mimeType"),
                             text_of(file, "modifiedTime"));
    }
    return lines;
}

bool ends_with_pdf(std::string_view name) {
    // The length is tested first because size() - 4 would wrap round for a shorter name. Case is
    // ignored, so "Report.PDF" counts.
    return name.size() >= 4 && to_lower_ascii(std::string(name.substr(name.size() - 4))) == ".pdf";
}

// What to fetch for a file of type `type`, and the name it is saved under;
// a failure text for a folder.
struct Fetch {
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::string name;
};
Result<Fetch> choose_fetch(const std::string& id, std::string name, std::string_view type) {
    if (type.starts_with(k_google_apps)) {
        if (type.ends_with(".folder")) return fail("That is a folder. Search inside it for its files.");
        if (!ends_with_pdf(name)) name += ".pdf";
        return Fetch{fmt::format("/files/{}/export", id), {{"mimeType", "application/pdf"}}, std::move(name)};
    }
    return Fetch{fmt::format("/files/{}", id), {{"alt", "media"}}, std::move(name)};
}

// The body goes to a hidden file beside the target as it comes, so a big
// file never sits in memory and a broken download never replaces anything.
class PartFile {
public:
    // Nothing touches the disk until open().
    explicit PartFile(std::filesystem::path path) : m_path(std::move(path)) {}
    ~PartFile() { discard(); }
    // Closes and removes the file unless it was moved into place. A blocking
    // job's hold on the part may outlive the download's answer, so a failed
    // download discards it before answering rather than when the last hold goes.
    void discard() {
        if (m_kept) return;
        // The flag means nothing is left to remove, whether the file was moved or discarded.
        // Setting it here makes a second call, such as the destructor's, do nothing.
        m_kept = true;
        // Closed before removal, because Windows won't normally delete a file that is still open.
        m_out.close();
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
    }
    Result<void> open() {
        std::error_code ec;
        // An error here is ignored: if the folder really is missing, opening the file below fails
        // and reports it.
        std::filesystem::create_directories(m_path.parent_path(), ec);
        m_out.open(m_path, std::ios::binary | std::ios::trunc);
        if (!m_out) return fail(system_error_text(errno));
        return {};
    }
    // The stream buffers, so a full disk may show up only at a later write or at the close in
    // move_to.
    Result<void> write(std::string_view bytes) {
        m_out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!m_out) return fail(system_error_text(errno));
        return {};
    }
    // Flushes and moves the file to `target`, replacing what is there.
    Result<void> move_to(const std::filesystem::path& target) {
        // Closing writes out what is still buffered and marks the stream failed if that doesn't
        // work. The check has to come before the rename, or a file cut short could take the
        // target's place.
        m_out.close();
        if (!m_out) return fail(system_error_text(errno));
        std::error_code ec;
        std::filesystem::rename(m_path, target, ec);
        // m_kept stays false on a failure, so the part file is still removed by discard() or the
        // destructor.
        if (ec) return fail(ec.message());
        m_kept = true;
        return {};
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::ofstream m_out;
    bool m_kept = false;
};

// Streams the answer's body into `part`; the failure is the client's or the disk's text.
Task<Result<void>> receive_body(std::unique_ptr<http::ResponseStream> answer, std::shared_ptr<PartFile> part,
                                std::shared_ptr<std::string> write_failure) {
    // Holds what has arrived but isn't written yet. It can pass k_write_batch by up to one piece:
    // two pieces of 600 KiB make one write of 1200 KiB.
    std::string batch;
    while (true) {
        auto piece = co_await answer->next();
        if (!piece) co_return fail(piece.error());
        // A piece without a value marks the end of the body. What is gathered by then is written
        // even when small or empty.
        bool last = !*piece;
        if (!last) batch += **piece;
        if (batch.size() < k_write_batch && !last) continue;
        auto write_job = [part, bytes = std::move(batch)] { return part->write(bytes); };
        // A moved-from string has no promised content, so it is emptied before the next batch.
        batch.clear();
        // Waiting for the write before asking for the next piece keeps the bytes in order and the
        // memory small when the disk is slower than the network.
        auto written = co_await run_blocking(std::move(write_job));
        if (!written) {
            *write_failure = written.error();
            co_return fail(written.error());
        }
        if (last) co_return Result<void>{};
    }
}

// Moves the finished download to the agent's target, or to a new name in
// the default folder.
Result<std::filesystem::path> place_download(PartFile& part, const std::string& save_to, const std::string& name) {
    // The two cases differ in what they may overwrite. A path from the agent is used as given and
    // an existing file there is replaced; in the default folder a new name is claimed first, so
    // earlier downloads stay.
    std::filesystem::path target;
    if (!save_to.empty()) {
        target = save_to;
    } else {
        auto claimed = claim_new_file(drive_download_dir(), clean_file_name(name));
        if (!claimed) return fail(fmt::format("Couldn't save {}: {}",
                                              (drive_download_dir() / clean_file_name(name)).string(), claimed.error()));
        target = *claimed;
    }
    auto moved = part.move_to(target);
    if (!moved) {
        // Only the name claimed here is cleaned up after a failed move. The agent's own path is
        // left alone, since it may hold an older file.
        if (save_to.empty()) {
            std::error_code ec;
            std::filesystem::remove(target, ec);
        }
        return fail(fmt::format("Couldn't save {}: {}", target.string(), moved.error()));
    }
    return target;
}

// The Drive sign-in's parts, out of the tools' own.
DriveDeps drive_deps_of(const ToolsDeps& deps) {
    // Filled by position, so the order must follow DriveDeps' members.
    return {deps.log, deps.clock, deps.client, deps.endpoints, deps.drive};
}

}  // namespace

// The words sit inside single quotes in Drive's query language, so a backslash or quote in them
// needs a backslash before it, or it would change the query. "Bob's" gives name contains 'Bob\'s'
// or fullText contains 'Bob\'s'. Blank words leave just the trash filter, which makes drive_search
// list the most recently changed files.
std::string drive_query(std::string_view words) {
    std::string escaped;
    for (char c : trim(words)) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '\'') escaped += "\\'";
        else escaped += c;
    }
    if (escaped.empty()) return "trashed = false";
    return fmt::format("trashed = false and (name contains '{}' or fullText contains '{}')", escaped, escaped);
}

// Keeps "/", "?" and "%" out of ids, which go into request paths unencoded. The ranges are spelled
// out so the result doesn't depend on the locale.
bool is_drive_file_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string clean_file_name(std::string_view name) {
    std::string cleaned;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto byte = static_cast<unsigned char>(name[i]);
        // U+0080 to U+009F: the C1 controls, 0xC2 and one byte in UTF-8.
        if (byte == 0xC2 && i + 1 < name.size()) {
            auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                cleaned += '_';
                ++i;
                continue;
            }
        }
        bool reserved = std::string_view("\"*/:<>?\\|").find(name[i]) != std::string_view::npos;
        cleaned += (reserved || byte < 0x20 || byte == 0x7F) ? '_' : name[i];
    }
    // These would name the folder itself or its parent, not a file in it.
    if (cleaned.empty() || cleaned == "." || cleaned == "..") return "file";
    return cleaned;
}

std::filesystem::path drive_download_dir() {
    // Without a profile folder the path is relative to the working directory.
    return platform::profile_dir().value_or(".") / "Documents" / "Orvel" / "Drive";
}

Task<ToolResult> drive_search(ToolsDeps deps, json arguments) {
    auto token = co_await gdrive::drive_access_token(drive_deps_of(deps));
    if (!token) co_return tool_failure(token.error());
    std::vector<std::pair<std::string, std::string>> query = {
        {"q", drive_query(text_argument(arguments, "query"))},
        {"orderBy", "modifiedTime desc"},
        {"pageSize", std::string(k_drive_page_size)},
        {"fields", "files(id,name,mimeType,modifiedTime)"},
    };
    http::ClientRequest request = drive_get(*deps.endpoints, *token, "/files", query);
    request.timeout = gdrive::k_google_request_limit;
    auto answer = co_await deps.client->send(std::move(request));
    if (!answer) co_return tool_failure(fmt::format("Couldn't reach Google Drive: {}", answer.error()));
    auto parsed = http::parse_json_text(answer->body);
    if (!parsed) co_return tool_failure(fmt::format("Couldn't read Google Drive's answer: {}", parsed.error()));
    // Must come before the look at "files": an error object has no such list and would read as "No
    // files matched."
    if (auto message = google_error(*parsed)) co_return tool_failure(fmt::format("Google Drive: {}", *message));
    // An answer that isn't an object, has no "files" array or has an empty one counts as no match,
    // not as a failure.
    auto files = parsed->is_object() ? parsed->find("files") : parsed->end();
    if (!parsed->is_object() || files == parsed->end() || !files->is_array() || files->empty())
        co_return tool_success("No files matched.");
    co_return tool_success(file_lines(*files));
}

Task<ToolResult> drive_download(ToolsDeps deps, json arguments) {
    auto token = co_await gdrive::drive_access_token(drive_deps_of(deps));
    if (!token) co_return tool_failure(token.error());
    std::string id = trim(text_argument(arguments, "file_id"));
    // Checked before the id goes into either request's path.
    if (!is_drive_file_id(id)) co_return tool_failure("That isn't a Drive file id. Use one from drive_search.");

    // Asks for the name and type alone, which choose_fetch needs before the body can be requested.
    http::ClientRequest about =
        drive_get(*deps.endpoints, *token, fmt::format("/files/{}", id), {{"fields", "name,mimeType"}});
    about.timeout = gdrive::k_google_request_limit;
    auto described = co_await deps.client->send(std::move(about));
    if (!described) co_return tool_failure(fmt::format("Couldn't reach Google Drive: {}", described.error()));
    auto meta = http::parse_json_text(described->body);
    if (!meta) co_return tool_failure(meta.error());
    if (auto message = google_error(*meta)) co_return tool_failure(fmt::format("Google Drive: {}", *message));
    std::string name = json_text_or(*meta, "name", "file");
    auto fetch = choose_fetch(id, std::move(name), json_text_or(*meta, "mimeType"));
    if (!fetch) co_return tool_failure(fetch.error());

    http::ClientRequest download = drive_get(*deps.endpoints, *token, fetch->path, fetch->query);
    // This limit covers the whole body, so it is longer than the one for the small JSON requests.
    download.timeout = k_drive_download_limit;
    auto opened = co_await deps.client->open(std::move(download));
    if (!opened) co_return tool_failure(fmt::format("The download failed: {}", opened.error()));
    std::unique_ptr<http::ResponseStream> body = std::move(*opened);
    // Checked before the part file exists, so an error answer's body is never saved as the file.
    if (body->status() < 200 || body->status() > 299)
        co_return tool_failure(fmt::format("Google Drive wouldn't give the file ({}).", body->status()));

    std::string save_to = trim(text_argument(arguments, "save_to"));
    // The part file goes in the target's own folder, so the final rename needn't cross drives,
    // where it would fail. For a save_to of "/docs/a.pdf" the folder is "/docs".
    auto folder = save_to.empty() ? drive_download_dir() : std::filesystem::path(save_to).parent_path();
    // What a failure to write names: the file the agent will look for.
    std::string shown = save_to.empty() ? (folder / clean_file_name(fetch->name)).string() : save_to;
    // Six random bytes give twelve hex digits, which keeps downloads running at the same time out
    // of each other's part files.
    auto part = std::make_shared<PartFile>(folder / fmt::format(".drive-{}.part", to_hex(random_bytes(6))));
    auto open_job = [part] { return part->open(); };
    auto opened_part = co_await run_blocking(std::move(open_job));
    if (!opened_part)
        co_return tool_failure(fmt::format("Couldn't save {}: {}", shown, opened_part.error()));
    // Stays empty unless a disk write fails, which lets the answer below tell a full disk from a
    // broken connection.
    auto write_failure = std::make_shared<std::string>();
    auto received = co_await receive_body(std::move(body), part, write_failure);
    auto place_job = [part, save_to, name = fetch->name]() -> Result<std::filesystem::path> {
        auto placed = place_download(*part, save_to, name);
        // Discarded inside the job, so the removal runs off the event loop and is done before the
        // failure is answered.
        if (!placed) part->discard();
        return placed;
    };
    if (!received) {
        auto discard_job = [part] {
            part->discard();
            return Result<void>{};
        };
        (void)co_await run_blocking(std::move(discard_job));
        if (!write_failure->empty())
            co_return tool_failure(fmt::format("Couldn't save {}: {}", shown, *write_failure));
        co_return tool_failure(fmt::format("The download broke off: {}", received.error()));
    }
    auto placed = co_await run_blocking(std::move(place_job));
    if (!placed) co_return tool_failure(placed.error());
    // Logged only once the file is in place.
    deps.log->add("in", fmt::format("Downloaded {} from Google Drive", fetch->name));
    co_return tool_success(fmt::format("Saved to {}", placed->string()));
}

}  // namespace orvel::tools
