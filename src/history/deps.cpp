/*
 * Gathers what the history routes and the text copies need: settings, log and clock come from the
 * app state, the transcript cache and phone chats from the caller.
 */
#include "history/deps.hpp"

#include "app/state.hpp"

namespace orvel {

HistoryDeps history_deps(const std::shared_ptr<AppState>& state, std::shared_ptr<TranscriptCache> transcripts,
                         std::shared_ptr<PhoneChatsStore> phone_chats) {
    return {hold(state, state->settings()), hold(state, state->log()), std::move(transcripts),
            std::move(phone_chats)};
}

TextCopyDeps text_copy_deps(const std::shared_ptr<AppState>& state) {
    return {hold<const SettingsStore>(state, state->settings()), state->clock};
}

}  // namespace orvel
