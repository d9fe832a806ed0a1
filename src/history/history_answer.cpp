/*
 * Turns the records of one transcript into the JSON that the phone or the window shows. The entry
 * points differ in how they find the transcript and whether steps stay in. Except for the plain
 * message list, they all end in one paging function that filters first and counts afterwards, so
 * `after`, `from` and `total` are positions in the filtered list and only fit together between
 * requests with the same `with_steps`.
 */
#include "history/history_answer.hpp"

#include <set>
#include <string>
#include <vector>

#include "desktop/claude_code/sessions.hpp"
#include "history/claude_sessions.hpp"
#include "history/transcript_text.hpp"

namespace orvel {
namespace {

using nlohmann::json;

// A record that stays in the answer, with the pictures it still shows.
struct Kept {
    // Points into the records given to history_answer, which must stay unchanged while the kept
    // list is in use.
    const HistoryMessage* message;
    std::vector<std::string> images;
};

json message_json(const Kept& kept) {
    const HistoryMessage& m = *kept.message;
    return json{{"at", m.at},     {"details", m.details}, {"images", kept.images},
                {"role", m.role}, {"sizes", m.sizes},     {"text", m.text}};
}

// About what a message adds to the answer's text.
std::size_t answer_bytes_of(const Kept& kept) {
    // An estimate: characters that JSON has to escape count as they are. A time of 20 bytes, a
    // role of 4, a text of 100 and one picture name of 10 make 64 + 124 + 14 = 202.
    const HistoryMessage& m = *kept.message;
    std::size_t n = 64 + m.at.size() + m.role.size() + m.text.size();
    for (const auto* list : {&kept.images, &m.details, &m.sizes})
        for (const auto& s : *list) n += 4 + s.size();
    return n;
}

}  // namespace

json history_answer(const HistoryMessages& records, std::uint64_t after, bool with_steps, std::size_t answer_bytes) {
    std::uint64_t context = 0;
    // The last count that isn't 0 wins, taken before filtering so that one carried by a left-out
    // step still counts.
    for (const auto& m : records)
        if (m.context != 0) context = m.context;

    std::vector<Kept> kept;
    std::set<std::string> shown;
    for (const auto& m : records) {
        if (!with_steps && (m.role == "step" || m.role == "thinking")) continue;
        Kept k{&m, {}};
        for (const auto& name : m.images)
            if (shown.insert(name).second) k.images.push_back(name);
        // Checked after the repeats are gone: an answer without text whose pictures have all been
        // shown before is dropped too.
        if (m.role == "assistant" && k.images.empty() && trim_view(m.text).empty()) continue;
        kept.push_back(std::move(k));
    }

    std::string model;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        const HistoryMessage& m = *it->message;
        if (m.role == "assistant" && !m.model.empty() && !m.model.starts_with("<")) {
            model = m.model;
            break;
        }
    }

    std::uint64_t total = kept.size();
    // An `after` of 0 means a first request: 450 kept messages start at 250, 120 start at 0. The
    // comparison with the window also keeps the unsigned subtraction from wrapping. An `after`
    // past the end gives an empty page.
    std::uint64_t from = (after != 0 || total <= k_history_window) ? after : total - k_history_window;
    std::uint64_t to = total;
    if (after == 0) {
        // The last messages that fit, the newest always.
        std::size_t bytes = 0;
        // `i` is one past the message being added, so the unsigned count can stop at 0. With a
        // limit of 100 and sizes 60, 50, 40 the sums are 40, 90, 150, and `from` becomes 1.
        for (std::uint64_t i = total; i > from; --i) {
            bytes += answer_bytes_of(kept[i - 1]);
            if (bytes > answer_bytes && i < total) {
                from = i;
                break;
            }
        }
    } else {
        // The messages from `after` on that fit, the first always.
        std::size_t bytes = 0;
        for (std::uint64_t i = from; i < total; ++i) {
            bytes += answer_bytes_of(kept[i]);
            if (bytes > answer_bytes && i > from) {
                // The message that went over the limit is left out and comes first in the next
                // request, where it is sent whatever its size, so paging can't get stuck on it.
                to = i;
                break;
            }
        }
    }
    json messages = json::array();
    for (std::uint64_t i = from; i < to; ++i) messages.push_back(message_json(kept[i]));
    return json{{"context", context}, {"from", from}, {"messages", std::move(messages)}, {"model", model},
                {"total", total}};
}

Result<json> read_cli_chat(TranscriptCache& cache, std::string_view session_id, std::uint64_t after) {
    auto session = find_cli_session(session_id);
    if (!session) return fail("Bad connection — couldn't read that chat just now.");
    auto records = read_transcript(cache, session->path);
    if (!records) return fail(records.error());
    return history_answer(*records, after, true);
}

Result<json> claude_history(TranscriptCache& cache, std::string_view id, std::string_view title, std::uint64_t after,
                            bool with_steps, std::string_view account) {
    // Only a starting value; one of the two branches replaces it or returns.
    Result<HistoryMessages> records = fail("");
    if (!id.empty()) {
        auto path = transcript_for_session(id);
        if (!path) return fail("That chat isn't on this PC any more.");
        records = read_transcript(cache, *path);
    } else {
        records = history_for_title(cache, title, account);
    }
    if (!records) return fail(records.error());
    return history_answer(*records, after, with_steps);
}

Result<json> chat_history(TranscriptCache& cache, std::string_view title, std::uint64_t after,
                          std::string_view account) {
    auto records = history_for_title(cache, title, account);
    if (!records) return fail(records.error());
    return history_answer(*records, after, true);
}

Result<json> claude_desktop_messages(TranscriptCache& cache, std::string_view session_id) {
    auto path = transcript_for_session(session_id);
    if (!path) return fail("That chat isn't on this PC.");
    auto records = read_transcript(cache, *path);
    if (!records) return fail(records.error());
    json messages = json::array();
    for (const auto& m : *records) messages.push_back(json{{"at", m.at}, {"role", m.role}, {"text", m.text}});
    return json{{"messages", std::move(messages)}};
}

}  // namespace orvel
