#pragma once
// The routes of chats and history: Claude Code's and Claude Desktop's
// histories and the phone's own chats.

#include <memory>

#include "api/route_rows.hpp"

namespace orvel {

class PhoneChatsStore;
class TranscriptCache;

// What the history routes work with besides the state.
struct HistoryDeps {
    std::shared_ptr<AppState> state;
    // Claude Code transcripts read so far, shared by everything that reads them.
    std::shared_ptr<TranscriptCache> transcripts;
    // The phone's chats kept on this PC, shared with the window's chat view.
    std::shared_ptr<PhoneChatsStore> phone_chats;
};

void add_history_routes(RouteTable& table, const HistoryDeps& deps);

}  // namespace orvel
