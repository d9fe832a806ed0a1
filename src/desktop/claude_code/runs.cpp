/*
 * Bounds the runs going on at once, per chat and in all. A request's key comes from
 * claude_chat_key; take counts a run under that key and returns a place whose destruction takes
 * the run off both counts again.
 */
#include "desktop/claude_code/runs.hpp"

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/json_io.hpp"
#include "desktop/claude_code/replies.hpp"

namespace orvel {

std::string claude_chat_key(std::string_view model, const nlohmann::json& body) {
    std::string opening;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
        for (const auto& message : body["messages"]) {
            if (json_text_or(message, "role") == "system") continue;
            // The replace handler matters: with the default one, dump throws on invalid UTF-8.
            opening = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            break;
        }
    }
    // Without a usable message the opening stays empty, so such requests for one model share a key
    // and its limit.
    return sha256_hex(fmt::format("{}\n{}", model, opening));
}

ClaudeRuns::ClaudeRuns(ClaudeRunLimits limits) : m_counts(std::make_shared<Guarded<Counts>>()), m_limits(limits) {}

Result<ClaudeRuns::Place> ClaudeRuns::take(const std::string& chat) {
    auto refusal = m_counts->with([&](Counts& counts) -> std::optional<std::string> {
        // The chat's own runs first: its sender can do something about them.
        auto of_chat = counts.per_chat.find(chat);
        if (of_chat != counts.per_chat.end() && of_chat->second >= m_limits.per_chat)
            return std::string(k_session_busy_text);
        // Both limits are tested before either count rises, so a refusal leaves nothing to undo.
        if (counts.all >= m_limits.in_all) return fmt::format(fmt::runtime(k_claude_runs_full_text), m_limits.in_all);
        ++counts.per_chat[chat];
        ++counts.all;
        return std::nullopt;
    });
    if (refusal) return fail(std::move(*refusal));
    struct Held {
        std::shared_ptr<Guarded<Counts>> counts;
        std::string chat;
        ~Held() {
            counts->with([&](Counts& c) {
                --c.all;
                auto at = c.per_chat.find(chat);
                // A chat's entry goes with its last run, so the map holds just the chats that have
                // runs.
                if (at != c.per_chat.end() && --at->second == 0) c.per_chat.erase(at);
            });
        }
    };
    auto held = std::make_shared<Held>();
    held->counts = m_counts;
    held->chat = chat;
    return Place(std::move(held));
}

std::size_t ClaudeRuns::running() const {
    return m_counts->with([](const Counts& counts) { return counts.all; });
}

}  // namespace orvel
