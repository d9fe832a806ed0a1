#pragma once
// Plain-text copies of the Claude Desktop chats and Claude Code sessions of
// this PC, one file per chat title in the folder "chats" beside the
// attachments folder, so the person can read, search or back them up with
// any text tool. Refreshed every 120 s while `keep_text_copies` is on; a copy
// is written only when its text changed, and never deleted. The window saves
// texts into the same folder: the copies never write over them.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"
#include "history/deps.hpp"

namespace orvel {

class SettingsStore;
class TranscriptCache;

inline constexpr std::int64_t k_text_copy_round_ms = 120'000;
// File names and the title's underline keep at most this many characters.
inline constexpr std::size_t k_text_copy_name_chars = 60;
inline constexpr std::size_t k_text_copy_underline_chars = 60;

// What a copy shows of one message of a chat's history.
struct TextCopyMessage {
    std::string role;  // "user", "assistant", "thinking", "step", …
    std::string text;
    std::size_t pictures = 0;
};

// Where the chats to copy come from. The history readers fill these in; one
// left empty contributes no chats.
struct ChatTextSources {
    // The titles of the chosen account's Claude Desktop chats, and the
    // messages of the chat with one of those titles.
    std::function<std::vector<std::string>()> desktop_titles;
    std::function<Result<std::vector<TextCopyMessage>>(const std::string& title)> desktop_chat;
    // The Claude Code sessions, newest first, and the messages of one.
    struct Session {
        std::string title;
        std::filesystem::path path;
    };
    std::function<std::vector<Session>()> cli_sessions;
    std::function<Result<std::vector<TextCopyMessage>>(const std::filesystem::path& transcript)> cli_chat;
};

// The copy's view of history records: anything with a `role`, a `text` and a
// list of `images`.
template <class Records>
std::vector<TextCopyMessage> text_copy_messages(const Records& records) {
    std::vector<TextCopyMessage> messages;
    messages.reserve(records.size());
    for (const auto& record : records) messages.push_back({record.role, record.text, record.images.size()});
    return messages;
}

// The chats of this PC: Claude Desktop's (the account chosen in `settings`)
// and Claude Code's, read from their transcripts through the program's cache
// `transcripts`.
std::shared_ptr<const ChatTextSources> claude_chat_sources(std::shared_ptr<const SettingsStore> settings,
                                                           std::shared_ptr<TranscriptCache> transcripts);

// The folder of the copies: "chats" beside the attachments folder ("chats"
// alone when that has no parent). Not created here.
std::filesystem::path chats_dir(const SettingsStore& settings);

// Unicode letters (the Alphabetic property) and numbers: what a file name
// made from a title keeps.
bool is_letter_or_number(char32_t c);

// The file name of a title's copy: Unicode letters and digits, blanks, "-"
// and "_" kept, anything else a blank, runs of blanks one, at most 60
// characters, ".txt" after; "Chat.txt" when nothing is left. It never holds a
// separator or "..", so a copy can't land outside its folder.
std::string text_copy_name(std::string_view title);

// Where a chat's copy goes when a file that is no copy of it has the name
// above: "{name} (copy).txt". Neither the names above nor the texts the
// window saves ("{name} (2).txt" and on) ever look so.
std::string other_copy_name(std::string_view copy_name);

// The whole text of a chat's copy: the title, its underline, then a block
// per message that has text or pictures.
std::string chat_text(std::string_view title, const std::vector<TextCopyMessage>& messages);

// Writes the copy of one chat into `folder` unless the file already holds
// exactly that text. Only a copy of this chat is ever written over: when the
// file of its name holds anything else (a text the window saved there, the
// copy of a chat whose title gives the same name), the copy goes to
// `other_copy_name`, and when that too is taken by something else, nowhere.
// A new file is put in place only while nothing has its name. A failed write
// leaves the old copy for the next round.
void write_chat_text(const std::filesystem::path& folder, std::string_view title,
                     const std::vector<TextCopyMessage>& messages);

// One round over every chat: Claude Desktop's first, then Claude Code's, so a
// session sharing a chat's title is written last. Blocking.
void copy_chat_texts(const SettingsStore& settings, const ChatTextSources& sources);

// For the life of the program: a round at once, then one every 120 s, each
// while `keep_text_copies` is on, on the blocking pool and awaited.
Task<void> chat_text_loop(TextCopyDeps deps, std::shared_ptr<const ChatTextSources> sources);

}  // namespace orvel
