/*
 * Answers a request for a chat's history: the query is turned into an id and a count, the chat is
 * read in a job, and the outcome becomes a JSON reply or an error.
 */
#include "history/transcript_routes.hpp"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "api/guard.hpp"
#include "app/activity_log.hpp"
#include "desktop/job.hpp"
#include "history/history_answer.hpp"

namespace orvel {
std::uint64_t history_count(std::string_view text) {
    // Only one sign is dropped, so "+5" gives 5 and "++5" gives 0.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
    std::uint64_t n = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Rejects overflow and leftovers: "12x" gives 0, not 12.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return n;
}

Task<http::Reply> get_cli_history(HistoryDeps deps, http::Request request) {
    auto read = [transcripts = deps.transcripts, id = query_text(request, "id"), after = history_count(query_text(request, "after"))] {
        return read_cli_chat(*transcripts, id, after);
    };
    auto history = co_await run_job(std::move(read));
    // The outer result is the job's, the inner one the read's own.
    if (!history) co_return error_response(*deps.log, 500, fmt::format("Couldn't read that chat: {}", history.error()));
    if (!*history) co_return error_response(*deps.log, 404, history->error());
    co_return http::json_response(200, **history);
}

}  // namespace orvel
