/*
 * Finds a chat's transcript file from its title or its session id. A title is scored against the
 * session index, and the best entry's id then goes through the same folder search as an id given
 * directly, so both ways share one check of the id and one choice among files. Nothing found is
 * kept between calls: each lookup reads the index or the folders again.
 */
#include "history/claude_sessions.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/unicode.hpp"
#include "desktop/claude_data.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// The wanted title in the forms each match level compares.
class TitleMatcher {
public:
    explicit TitleMatcher(std::string_view wanted)
        : m_exact(wanted), m_trimmed(to_lower_ascii(trim(decode_lossy(wanted)))), m_loose(loose_title(wanted)) {}

    // With "Fix Bug" wanted, "Fix Bug" gives 0, " fix bug " gives 1, and "Fix  bug in parser"
    // gives 2, since its loose form "fix bug in parser" begins with "fix bug".
    std::optional<int> level(std::string_view title) const {
        if (title == m_exact) return 0;
        if (to_lower_ascii(trim(decode_lossy(title))) == m_trimmed) return 1;
        // An empty loose form begins every other one: a chat not yet titled
        // would match whatever the phone asks for, and a blank question would
        // find any chat.
        std::string loose = loose_title(title);
        if (loose.empty() || m_loose.empty()) return std::nullopt;
        // Both directions count, so a title cut short on either side still matches. The comparison
        // goes by bytes, not words: "fix" also matches "fixture list".
        if (loose.starts_with(m_loose) || m_loose.starts_with(loose)) return 2;
        return std::nullopt;
    }

private:
    // A view, not a copy: the text given to the constructor must outlive the matcher, as it does
    // in both uses here, which end within the call.
    std::string_view m_exact;
    std::string m_trimmed;
    std::string m_loose;
};

// An id names a file in a project folder only when it can't reach another
// folder or stop the name early (the system reads a path up to a NUL).
bool is_usable_session_id(std::string_view id) {
    // The length 4 keeps the NUL in the set; made from the literal alone, the view would end
    // before it.
    return !id.empty() && id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
           id.find("..") == std::string_view::npos;
}

}  // namespace

std::optional<int> title_match_level(std::string_view title, std::string_view wanted) {
    return TitleMatcher(wanted).level(title);
}

Result<fs::path> transcript_for_title(std::string_view title, std::string_view account) {
    TitleMatcher matcher(title);
    struct Best {
        int level;
        std::int64_t at;
        std::string id;
    };
    std::optional<Best> best;
    auto visit = [&](const Json& entry) {
        const std::string* entry_title = index_text(entry, "title");
        if (!entry_title) return;
        auto level = matcher.level(*entry_title);
        const std::string* id = index_text(entry, "cliSessionId");
        if (!level || !id) return;
        // An entry without a known activity counts as 0 and so loses to a dated one of the same
        // level.
        std::int64_t at = index_activity(entry).value_or(0);
        // Level goes before age: level 1 at time 50 beats level 2 at time 900. The strict
        // comparisons leave the first found in place on a full tie.
        if (!best || *level < best->level || (*level == best->level && at > best->at)) best = Best{*level, at, *id};
    };
    for_each_index_entry(account, IndexEntries::json_only, visit);
    std::string not_found = fmt::format("Bad connection — couldn't read “{}” just now", title);
    if (!best) return fail(not_found);
    auto path = transcript_for_session(best->id);
    if (!path) return fail(not_found);
    return *path;
}

Result<HistoryMessages> history_for_title(TranscriptCache& cache, std::string_view title, std::string_view account,
                                          TranscriptCache::Keep keep) {
    auto path = transcript_for_title(title, account);
    if (!path) return fail(path.error());
    return read_transcript(cache, *path, keep);
}

std::optional<fs::path> transcript_for_session(std::string_view id) {
    if (!is_usable_session_id(id)) return std::nullopt;
    struct Found {
        fs::path path;
        std::uintmax_t size;
        fs::file_time_type written;
    };
    std::optional<Found> best;
    std::string file_name = std::string(id) + ".jsonl";
    for (const auto& projects : claude_code_project_dirs()) {
        for (const auto& project : folder_entries(projects)) {
            fs::path candidate = project / file_name;
            std::error_code ec;
            // The error-code forms don't throw when a file is missing or vanishes between these
            // calls; that candidate is passed over and the search goes on.
            auto status = fs::status(candidate, ec);
            if (ec || !fs::is_regular_file(status)) continue;
            auto size = fs::file_size(candidate, ec);
            if (ec) continue;
            auto written = fs::last_write_time(candidate, ec);
            if (ec) continue;
            if (!best || size > best->size || (size == best->size && written > best->written))
                best = Found{std::move(candidate), size, written};
        }
    }
    if (!best) return std::nullopt;
    return best->path;
}

std::string loose_title(std::string_view title) {
    std::string loose;
    // "  Fix\tthe  BUG " becomes "fix the bug"; a title of nothing but white space becomes empty.
    for (const auto& word : split_white_space(platform::lower_unicode(title))) {
        if (!loose.empty()) loose += ' ';
        loose += word;
    }
    return loose;
}

}  // namespace orvel
