#pragma once
// What the history routes and the text copies of chats work with.

#include <memory>

namespace orvel {

class ActivityLog;
class AppState;
class Clock;
class PhoneChatsStore;
class SettingsStore;
class TranscriptCache;

struct HistoryDeps {
    // The Claude account whose chats are read, and the attachments folder.
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<ActivityLog> log;
    // Claude Code transcripts read so far, shared by everything that reads them.
    std::shared_ptr<TranscriptCache> transcripts;
    // The phone's chats kept on this PC, shared with the window's chat view.
    std::shared_ptr<PhoneChatsStore> phone_chats;
};

// The text copies' loop.
struct TextCopyDeps {
    // `keep_text_copies` and the attachments folder beside which the copies go.
    std::shared_ptr<const SettingsStore> settings;
    std::shared_ptr<Clock> clock;
};

// The program's own transcripts and phone chats are handed in.
HistoryDeps history_deps(const std::shared_ptr<AppState>& state, std::shared_ptr<TranscriptCache> transcripts,
                         std::shared_ptr<PhoneChatsStore> phone_chats);
TextCopyDeps text_copy_deps(const std::shared_ptr<AppState>& state);

}  // namespace orvel
