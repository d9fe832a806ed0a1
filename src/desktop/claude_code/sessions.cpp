/*
 * Builds the list of Claude Code chats from the transcripts in the first existing projects folder.
 * list_cli_sessions gathers the ids that Claude Desktop's files claim, walks the project folders
 * one level deep and passes each remaining .jsonl file to read_session, which titles it from its
 * first lines. An untitled or unreadable transcript drops out without ending the walk.
 * cli_chat_list and find_cli_session both run that whole walk, so looking up one id costs as much
 * as listing them all.
 */
#include "desktop/claude_code/sessions.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/json_io.hpp"
#include "core/text.hpp"
#include "desktop/claude_data.hpp"
#include "platform/plain_file.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_extension(const fs::path& file, std::string_view extension) {
    // The extension includes its dot and is compared exactly, so ".JSONL" doesn't match ".jsonl".
    return file.extension().string() == extension;
}

// Unix milliseconds of the last write; 0 when unknown or before 1970.
std::int64_t written_ms(const fs::path& file) {
    std::error_code ec;
    auto written = fs::last_write_time(file, ec);
    if (ec) return 0;
    // The file clock's epoch differs between standard libraries; to_sys brings the time onto the
    // Unix one before it is counted.
    auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// A first line longer than this holds no title worth reading whole.
constexpr std::size_t k_title_line_limit = 16 * 1024 * 1024;

// The first `count` lines of a file, longer ones left out; none when it
// can't be opened or isn't a regular file.
std::optional<std::vector<std::string>> first_lines(const fs::path& file, std::size_t count) {
    auto opened = platform::open_plain_file(file, platform::LastLink::follow);
    if (!opened) return std::nullopt;
    std::vector<std::string> lines;
    // A read that fails part way leaves the lines read before it, as a
    // stream would.
    (void)platform::for_each_line(*opened->reader, k_title_line_limit, [&](std::string_view line) {
        lines.emplace_back(line);
        // Returning false ends the reading at the wanted count, so a long transcript isn't read to
        // its end.
        return lines.size() < count;
    });
    return lines;
}

// A user message's text: the content as it is, or the texts of its parts.
std::string entry_message_text(const Json& entry) {
    auto message = entry.find("message");
    if (message == entry.end() || !message->is_object()) return {};
    auto content = message->find("content");
    if (content == message->end()) return {};
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return {};
    std::string joined;
    // A flag, not a test for empty text, decides on the space, so an empty first part still counts
    // as a part. Parts "fix", a picture without text, and "this" give "fix this".
    bool first = true;
    for (const auto& part : *content) {
        if (!part.is_object() || !part.contains("text") || !part["text"].is_string()) continue;
        if (!first) joined += ' ';
        joined += part["text"].get<std::string>();
        first = false;
    }
    return joined;
}

// A session of the projects folder `project`, when its transcript has a title.
std::optional<CliSession> read_session(const fs::path& transcript, const std::string& folder) {
    auto lines = first_lines(transcript, k_title_lines);
    if (!lines) return std::nullopt;
    auto title = transcript_title(*lines);
    if (!title) return std::nullopt;
    return CliSession{decode_lossy(transcript.stem().string()), std::move(*title), folder, transcript,
                      written_ms(transcript)};
}

}  // namespace

std::string decode_project_folder(std::string_view name) {
    // The drive form needs something after the two hyphens: "C--" alone has three characters,
    // takes the other branch and becomes "C//".
    if (name.size() > 3 && name[1] == '-' && name[2] == '-' && is_ascii_letter(name[0])) {
        std::string rest(name.substr(3));
        std::replace(rest.begin(), rest.end(), '-', '\\');
        return fmt::format("{}:\\{}", name[0], rest);
    }
    std::string path(name);
    std::replace(path.begin(), path.end(), '-', '/');
    return path;
}

std::optional<std::string> transcript_title(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        // Parsing without exceptions turns a broken line into a discarded value, which is no
        // object and so is skipped like other unsuitable lines.
        auto entry = Json::parse(decode_lossy(line), nullptr, false);
        // The field is fetched as a Json value and compared as one, so a "type" that isn't a
        // string is simply unequal instead of throwing.
        if (!entry.is_object() || entry.value("type", Json()) != Json("user")) continue;
        if (entry.value("isMeta", Json()) == Json(true)) continue;
        std::string text = trim(decode_lossy(entry_message_text(entry)));
        // The text is trimmed before this test, so leading blanks can't hide a "<" or "Caveat:"
        // that rules the message out.
        if (text.empty() || text.starts_with("<") || text.starts_with("Caveat:")) continue;
        // With no line break, find gives npos and substr keeps the whole text. "Fix the build\nIt
        // fails" gives "Fix the build". The second trim removes a blank that the cut may leave at
        // the end.
        std::string title = trim(take_chars(text.substr(0, text.find('\n')), k_title_chars));
        if (!title.empty()) return title;
    }
    return std::nullopt;
}

std::set<std::string> claude_desktop_session_ids() {
    std::set<std::string> ids;
    for (const auto& dir : claude_desktop_dirs()) {
        std::error_code ec;
        fs::recursive_directory_iterator walk(dir, fs::directory_options::skip_permission_denied, ec);
        // A failed step sets the error code and ends the walk of this folder; the ids found before
        // it are kept.
        for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
            // A separate error code, so that a file whose kind can't be told is skipped without
            // ending the loop.
            std::error_code kind_ec;
            if (!has_extension(walk->path(), ".json") || !walk->is_regular_file(kind_ec)) continue;
            auto doc = read_claude_file(walk->path());
            if (doc && doc->is_object() && doc->contains("cliSessionId") && (*doc)["cliSessionId"].is_string())
                ids.insert((*doc)["cliSessionId"].get<std::string>());
        }
    }
    return ids;
}

std::vector<CliSession> list_cli_sessions() {
    std::vector<CliSession> sessions;
    auto projects = claude_code_project_dirs();
    // This must come before front(), which is undefined on an empty vector.
    if (projects.empty()) return sessions;
    // Gathered once for all projects, as it walks and parses Claude Desktop's files.
    auto desktop_ids = claude_desktop_session_ids();
    for (const auto& project : folder_entries(projects.front())) {
        std::string folder = decode_project_folder(decode_lossy(project.filename().string()));
        std::error_code ec;
        fs::directory_iterator files(project, ec);
        for (; !ec && files != fs::directory_iterator(); files.increment(ec)) {
            const fs::path& file = files->path();
            if (!has_extension(file, ".jsonl")) continue;
            std::string id = decode_lossy(file.stem().string());
            // Tested before read_session, so a transcript that belongs to Claude Desktop is never
            // opened here.
            if (id.empty() || desktop_ids.contains(id)) continue;
            if (auto session = read_session(file, folder)) sessions.push_back(std::move(*session));
        }
    }
    // Sessions with an unknown time carry 0 and so come last.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const CliSession& a, const CliSession& b) { return a.time > b.time; });
    return sessions;
}

std::optional<CliSession> find_cli_session(std::string_view id) {
    for (auto& session : list_cli_sessions()) {
        // The loop variable is a non-const reference into the temporary list, which lets the match
        // be moved out.
        if (session.id == id) return std::move(session);
    }
    return std::nullopt;
}

Json cli_chat_list(std::int64_t now_ms) {
    Json chats = Json::array();
    for (const auto& s : list_cli_sessions()) {
        // A chat written 119,999 ms ago is "Recent", one of 120,000 ms ago "Idle". A write time
        // ahead of now gives a negative difference and so counts as "Recent".
        chats.push_back({{"folder", s.folder},
                         {"id", s.id},
                         {"lastActivity", s.time},
                         {"status", now_ms - s.time < k_recent_ms ? "Recent" : "Idle"},
                         {"title", s.title}});
    }
    return Json{{"chats", std::move(chats)}};
}

}  // namespace orvel
