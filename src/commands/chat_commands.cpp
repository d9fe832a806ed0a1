/*
 * Turns calls of the window into jobs for the blocking pool. A command function checks its
 * arguments first and returns their error before a job exists; otherwise it captures strings,
 * numbers and shared pointers in a closure, so the job doesn't depend on the call or the context
 * staying alive. Inside the job, a chat service does the reading or sending, and small helpers
 * turn its result into the window's JSON. List jobs are also wrapped so that an exception becomes
 * an empty list.
 */
#include "commands/chat_commands.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "app/activity_log.hpp"
#include "app/settings_store.hpp"
#include "desktop/claude_code/replies.hpp"
#include "desktop/claude_code/sessions.hpp"
#include "desktop/claude_desktop/session_index.hpp"
#include "desktop/claude_desktop/window.hpp"
#include "history/history_answer.hpp"
#include "history/phone_chats.hpp"

namespace orvel {

using Answer = nlohmann::ordered_json;

// The map hands over its titles in alphabetical order and the stable sort keeps that order for
// equal times: {A: 5, B: 9, C: 5} comes out as B, A, C.
Answer recent_chats_json(const std::map<std::string, std::int64_t>& activity) {
    std::vector<std::pair<std::string, std::int64_t>> chats(activity.begin(), activity.end());
    std::stable_sort(chats.begin(), chats.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // Cutting has to follow the sort, so that the chats dropped are the oldest: of 13 chats, only
    // the one with the smallest time goes.
    if (chats.size() > k_recent_chats) chats.resize(k_recent_chats);
    auto out = Answer::array();
    for (const auto& [title, when] : chats) {
        Answer chat;
        chat["title"] = title;
        chat["when"] = when;
        out.push_back(std::move(chat));
    }
    return out;
}

namespace {

// The lists answer an empty list rather than an error when their job ends
// abnormally: the window shows "no chats", never a failure, for them.
BlockingJob or_answer(BlockingJob job, Answer fallback) {
    // Only an exception leads to the fallback; an error that the job returns as its Result still
    // reaches the window as a failure.
    return [job = std::move(job), fallback = std::move(fallback)]() -> Result<Answer> {
        try {
            return job();
        } catch (...) {
            return fallback;
        }
    };
}

// The error passes through unchanged. A plain json keeps its keys sorted, so the converted answer
// lists them alphabetically, not in the order the service set them.
Result<Answer> value_answer(Result<nlohmann::json> value) {
    if (!value) return tl::unexpected(value.error());
    return Answer(std::move(*value));
}

// For services that only succeed or fail: success becomes JSON null, which is still an answer to
// the call.
Result<Answer> null_answer(Result<void> done) {
    if (!done) return tl::unexpected(done.error());
    return nullptr;
}

// The JSON library reads a braced pair that starts with a string as an object member, so this is
// {"chats": []}, the same shape a filled list has.
Answer empty_chat_list() { return Answer{{"chats", Answer::array()}}; }

// Takes the sessions by value because it sorts them in place, newest first; sessions with equal
// times keep the order they came in.
Answer claude_desktop_chat_list(std::vector<ClaudeSession> sessions) {
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const auto& a, const auto& b) { return a.last_activity_at > b.last_activity_at; });
    auto chats = Answer::array();
    for (const auto& s : sessions) {
        Answer chat;
        chat["id"] = s.cli_session_id;
        chat["title"] = s.title;
        chat["when"] = s.last_activity_at;
        chats.push_back(std::move(chat));
    }
    return Answer{{"chats", std::move(chats)}};
}

// Finds the chat by its title, not an id. The job shares ownership of the window locks, so they
// last until it ends.
Result<BlockingJob> open_in_claude_command(const CommandContext& c, const CommandCall& call) {
    auto title = arg_text(call, "title");
    if (!title) return tl::unexpected(title.error());
    desktop::DesktopDriver driver{*c.deps.desktop, c.deps.clock};
    return BlockingJob([driver = std::move(driver), hands = c.services.window_hands, title = std::move(*title)] {
        return null_answer(desktop::open_in_claude(driver, *hands, title));
    });
}

Result<BlockingJob> my_chat_put_command(const CommandContext& c, const CommandCall& call) {
    auto chat = arg_value(call, "chat");
    if (!chat) return tl::unexpected(chat.error());
    return BlockingJob([chats = c.services.phone_chats, chat = std::move(*chat)] {
        return value_answer(chats->merge(chat));
    });
}

Result<BlockingJob> claude_desktop_chats_command(const CommandContext& c, const CommandCall&) {
    // The account is read while the job is being made, outside the wrapper below: an exception
    // from the settings is reported as a failed command, not as an empty list.
    BlockingJob job = [account = c.deps.settings->saved_claude_account()]() -> Result<Answer> {
        return claude_desktop_chat_list(list_claude_sessions(account));
    };
    return or_answer(std::move(job), empty_chat_list());
}

Result<BlockingJob> active_chats_command(const CommandContext& c, const CommandCall&) {
    BlockingJob job = [account = c.deps.settings->saved_claude_account()]() -> Result<Answer> {
        return recent_chats_json(claude_session_activity(account));
    };
    // This fallback is a bare array, because recent_chats_json answers one; the other lists use an
    // object with "chats".
    return or_answer(std::move(job), Answer::array());
}

// Arguments are checked in order, so when both are bad the window hears about the title only.
Result<BlockingJob> chat_history_command(const CommandContext& c, const CommandCall& call) {
    auto title = arg_text(call, "title");
    if (!title) return tl::unexpected(title.error());
    auto after = arg_unsigned(call, "after");
    if (!after) return tl::unexpected(after.error());
    return BlockingJob([transcripts = c.services.transcripts, title = std::move(*title), after = *after,
                        account = c.deps.settings->saved_claude_account()] {
        return value_answer(chat_history(*transcripts, title, after, account));
    });
}

Result<BlockingJob> claude_desktop_history_command(const CommandContext& c, const CommandCall& call) {
    auto id = arg_text(call, "id");
    if (!id) return tl::unexpected(id.error());
    return BlockingJob([transcripts = c.services.transcripts, id = std::move(*id)] {
        return value_answer(claude_desktop_messages(*transcripts, id));
    });
}

Result<BlockingJob> cli_chats_command(const CommandContext& c, const CommandCall&) {
    // The clock is read inside the job, so the list is made for the time the job runs, even if it
    // had to wait for the pool.
    BlockingJob job = [clock = c.deps.clock]() -> Result<Answer> { return Answer(cli_chat_list(clock->now_ms())); };
    return or_answer(std::move(job), empty_chat_list());
}

Result<BlockingJob> cli_chat_history_command(const CommandContext& c, const CommandCall& call) {
    auto id = arg_text(call, "id");
    if (!id) return tl::unexpected(id.error());
    auto after = arg_unsigned(call, "after");
    if (!after) return tl::unexpected(after.error());
    return BlockingJob([transcripts = c.services.transcripts, id = std::move(*id), after = *after] {
        return value_answer(read_cli_chat(*transcripts, id, after));
    });
}

// Answers null once the reply call succeeds, so the window has to fetch the chat's history
// separately to see new messages.
Result<BlockingJob> cli_say_command(const CommandContext& c, const CommandCall& call) {
    auto id = arg_text(call, "id");
    if (!id) return tl::unexpected(id.error());
    auto text = arg_text(call, "text");
    if (!text) return tl::unexpected(text.error());
    return BlockingJob([log = c.deps.log, launches = c.services.cli_launches, id = std::move(*id),
                        text = std::move(*text)] {
        return null_answer(reply_in_cli_session(*log, *launches, id, text));
    });
}

Result<BlockingJob> my_chats_command(const CommandContext& c, const CommandCall&) {
    BlockingJob job = [chats = c.services.phone_chats]() -> Result<Answer> {
        return Answer(chats->list());
    };
    return or_answer(std::move(job), empty_chat_list());
}

Result<BlockingJob> my_chat_command(const CommandContext& c, const CommandCall& call) {
    auto id = arg_text(call, "id");
    if (!id) return tl::unexpected(id.error());
    // A chat that can't be read, for whatever reason, is not there for the window.
    return BlockingJob([chats = c.services.phone_chats, id = std::move(*id)]() -> Result<Answer> {
        try {
            auto chat = chats->read(id);
            // An empty result and an exception give the same text; a bad "id" argument was already
            // answered above with its own error.
            if (!chat) return fail(std::string(k_chat_not_on_pc));
            return Answer(std::move(*chat));
        } catch (...) {
            return fail(std::string(k_chat_not_on_pc));
        }
    });
}

}  // namespace

// These names are the exact keys the dispatcher looks up, byte for byte. Adding a name twice would
// silently replace the earlier entry.
void add_chat_commands(CommandTable& table) {
    add_blocking_job(table, "open_in_claude", open_in_claude_command);
    add_blocking_job(table, "my_chat_put", my_chat_put_command);
    add_blocking_job(table, "claude_desktop_chats", claude_desktop_chats_command);
    add_blocking_job(table, "active_chats", active_chats_command);
    add_blocking_job(table, "chat_history", chat_history_command);
    add_blocking_job(table, "claude_desktop_history", claude_desktop_history_command);
    add_blocking_job(table, "cli_chats", cli_chats_command);
    add_blocking_job(table, "cli_chat_history", cli_chat_history_command);
    add_blocking_job(table, "cli_say", cli_say_command);
    add_blocking_job(table, "my_chats", my_chats_command);
    add_blocking_job(table, "my_chat", my_chat_command);
}

}  // namespace orvel
