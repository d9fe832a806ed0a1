#include "history/text_copies.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "app/orvel_folders.hpp"
#include "app/settings_store.hpp"
#include "app/state.hpp"  // the wrappers for callers that still hand in the state
#include "core/clock.hpp"
#include "desktop/claude_code/sessions.hpp"
#include "desktop/job.hpp"
#include "history/claude_sessions.hpp"
#include "history/transcript.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_access.hpp"
#include "platform/unicode.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

std::string_view speaker(std::string_view role) {
    if (role == "user") return "You";
    if (role == "assistant") return "Claude";
    if (role == "thinking") return "Claude (thinking)";
    return "Claude (working)";
}

void copy_each(const fs::path& folder, const std::vector<std::string>& titles,
               const std::function<Result<std::vector<TextCopyMessage>>(const std::string&)>& read) {
    for (const auto& title : titles) {
        auto messages = read(title);
        if (messages) write_chat_text(folder, title, *messages);
    }
}

}  // namespace

std::shared_ptr<const ChatTextSources> claude_chat_sources(std::shared_ptr<const SettingsStore> settings,
                                                           std::shared_ptr<TranscriptCache> transcripts) {
    auto sources = std::make_shared<ChatTextSources>();
    sources->cli_sessions = [] {
        std::vector<ChatTextSources::Session> sessions;
        for (auto& session : list_cli_sessions())
            sessions.push_back({std::move(session.title), std::move(session.path)});
        return sessions;
    };
    // The program's cache, kept from growing: the copies come round every two
    // minutes and read every session, which must not push the phone's open
    // chats out of it, so a transcript read only for a copy isn't kept.
    sources->cli_chat = [transcripts](const fs::path& transcript) -> Result<std::vector<TextCopyMessage>> {
        auto messages = read_transcript(*transcripts, transcript, TranscriptCache::Keep::if_held);
        if (!messages) return tl::unexpected(messages.error());
        return text_copy_messages(*messages);
    };
    // Claude Desktop's chats of the chosen account, found again by title.
    sources->desktop_titles = [settings] {
        std::vector<std::string> titles;
        for (auto& session : list_claude_sessions(settings->saved_claude_account()))
            titles.push_back(std::move(session.title));
        return titles;
    };
    sources->desktop_chat = [settings, transcripts](const std::string& title) -> Result<std::vector<TextCopyMessage>> {
        auto messages = history_for_title(*transcripts, title, settings->saved_claude_account(),
                                          TranscriptCache::Keep::if_held);
        if (!messages) return tl::unexpected(messages.error());
        return text_copy_messages(*messages);
    };
    return sources;
}

bool is_letter_or_number(char32_t c) { return platform::is_alphabetic(c) || platform::is_number(c); }

fs::path chats_dir(const SettingsStore& settings) {
    fs::path attachments = attachments_dir(settings.snapshot().claude_reply_dir);
    return attachments.has_parent_path() ? attachments.parent_path() / "chats" : fs::path("chats");
}

std::string other_copy_name(std::string_view copy_name) {
    std::string_view stem = copy_name.substr(0, copy_name.size() - std::string_view(".txt").size());
    return std::string(stem) + " (copy).txt";
}

std::string text_copy_name(std::string_view title) {
    std::string kept;
    for (std::size_t i = 0; i < title.size();) {
        char32_t c = next_char(title, i);
        if (c == U' ' || c == U'-' || c == U'_' || is_letter_or_number(c)) append_utf8(kept, c);
        else kept.push_back(' ');
    }
    std::string joined;
    for (const auto& piece : split_white_space(kept)) joined += (joined.empty() ? "" : " ") + piece;
    std::string name = trim(take_chars(joined, k_text_copy_name_chars));
    return (name.empty() ? std::string("Chat") : name) + ".txt";
}

std::string chat_text(std::string_view title, const std::vector<TextCopyMessage>& messages) {
    std::string text = fmt::format("{}\n{}\n\n", title,
                                   std::string(std::min(char_count(title), k_text_copy_underline_chars), '='));
    for (const auto& message : messages) {
        std::string body = trim(message.text);
        if (body.empty() && message.pictures == 0) continue;
        text += fmt::format("{}\n", speaker(message.role));
        if (!body.empty()) text += body + "\n";
        if (message.pictures > 0)
            text += fmt::format("[{} picture{}]\n", message.pictures, message.pictures == 1 ? "" : "s");
        text += "\n";
    }
    return text;
}

void write_chat_text(const fs::path& folder, std::string_view title, const std::vector<TextCopyMessage>& messages) {
    std::string text = chat_text(title, messages);
    // Every copy of this chat opens so; a text the window saved (its second
    // line is the time) or any other file never does.
    const std::string opening = chat_text(title, {});
    const std::string name = text_copy_name(title);
    const fs::path places[] = {folder / name, folder / other_copy_name(name)};
    for (const auto& path : places) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(path, ec))) {
            auto old = read_file(path);
            if (old && *old == text) return;
            // Someone else's file (a text the window saved, the copy of
            // another chat whose title gives the same name): left as it is.
            if (!old || !old->starts_with(opening)) continue;
            // Nothing to report: the next round tries again.
            (void)platform::write_file_atomic(path, text);
            return;
        }
        // Put in place only while the name is still free: the window may be
        // saving a text under it right now.
        fs::path temporary = path;
        temporary += ".tmp";
        if (!platform::write_file_flushed(temporary, text, platform::FileKind::own)) return;
        if (platform::move_to_free_path(temporary, path).state != platform::NewFileState::created)
            fs::remove(temporary, ec);
        return;
    }
}

void copy_chat_texts(const SettingsStore& settings, const ChatTextSources& sources) {
    fs::path folder = chats_dir(settings);
    // The person's chats, copied for them: no other account's to read.
    if (!platform::make_folders(folder, platform::FileKind::own)) return;
    if (sources.desktop_titles && sources.desktop_chat)
        copy_each(folder, sources.desktop_titles(), sources.desktop_chat);
    if (sources.cli_sessions && sources.cli_chat) {
        for (const auto& session : sources.cli_sessions()) {
            auto messages = sources.cli_chat(session.path);
            if (messages) write_chat_text(folder, session.title, *messages);
        }
    }
}

Task<void> chat_text_loop(TextCopyDeps deps, std::shared_ptr<const ChatTextSources> sources) {
    while (true) {
        if (deps.settings->snapshot().keep_text_copies) {
            auto round = [settings = deps.settings, sources] {
                copy_chat_texts(*settings, *sources);
                return true;
            };
            // A round that fails or is given up on changes nothing: the next one comes all the same.
            (void)co_await run_job(std::move(round));
        }
        co_await deps.clock->wait_ms(k_text_copy_round_ms);
    }
}

}  // namespace orvel
