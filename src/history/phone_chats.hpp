#pragma once
// The phone's own chats, mirrored on this PC: one compact JSON file per chat
// in the folder "chats" beside settings.json, a merge of the copy that arrives
// with the one stored, a list of short entries, reading and forgetting one.
// Blocking file work: callers run each operation as one job of the pool.
//
// A chat is the phone's JSON object and stays untyped: the store reads only
// a few keys and keeps every other key as the copy it came from holds it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace orvel {

// A chat file name keeps at most this many characters of the id.
inline constexpr std::size_t k_chat_file_id_chars = 80;
inline constexpr std::string_view k_chat_without_id = "That chat has no id.";

// The integer under `key` of an object: 0 when the value isn't an object, the
// key is missing, or its value isn't a whole number within signed 64 bits.
std::int64_t int_field(const nlohmann::json& value, std::string_view key);

// The store's folder: "chats" beside the settings file. Created (with its
// parents) on every call; a failure shows in the file step that follows.
std::filesystem::path phone_chats_dir(const std::filesystem::path& settings_path);

// The file of one chat. An id made only of ASCII letters, digits, "_" and
// "-", at most 80 of them, is the file's name as it is; any other id is
// filtered to those characters (the first 80 kept) and given a short digest
// of the whole id after a ".", so two ids that filter alike ("a.b" and "ab")
// never share a file. None when the filtered id is empty: such a chat is
// refused rather than stored as ".json".
std::optional<std::filesystem::path> phone_chat_path(const std::filesystem::path& settings_path,
                                                     std::string_view id);

enum class Forgotten { deleted, not_stored };

// The phone's chats of the running program, in the folder "chats" beside the
// settings file. Every merge and deletion holds the store's one lock, so two
// phones that post one chat at once each merge into the other's result, and a
// chat moving off an earlier version's shared name can't race its neighbour.
// Merges are a read, a few joins and one small write: a single lock costs
// nothing. Reads and the list take no lock: a write replaces a file whole.
class PhoneChatsStore {
public:
    explicit PhoneChatsStore(std::filesystem::path settings_path);
    PhoneChatsStore(const PhoneChatsStore&) = delete;
    PhoneChatsStore& operator=(const PhoneChatsStore&) = delete;

    // The chat stored under `id`: the file's JSON value, whatever it holds;
    // none when the file is missing, unreadable or not JSON. A chat stored by
    // an earlier version under the id's bare filtered name is found too, when
    // the file holds that very id.
    std::optional<nlohmann::json> read(std::string_view id) const;

    // Joins `incoming` with the stored copy of the same chat and stores the
    // result: the newer copy's keys, both copies' messages keyed and merged in
    // time order, the pictures of both, the latest `updatedAt`. Gives the chat
    // as written, "That chat has no id." for a value without a usable id, or
    // the writer's failure text. A stored file that holds no chat is kept
    // aside under a name of its own first ("….unreadable", then
    // "….unreadable-2" and on); when it can't be, nothing is written over it
    // and that is the failure.
    [[nodiscard]] Result<nlohmann::json> merge(const nlohmann::json& incoming);

    // {"chats": [{count, id, kind, title, updatedAt}, …]}, newest first; files
    // that can't be read or aren't JSON are left out. Never fails.
    nlohmann::json list() const;

    // Deletes the stored chat; a chat that isn't stored is no failure. Fails
    // with the system's text when a stored file stays.
    [[nodiscard]] Result<Forgotten> forget(std::string_view id);

private:
    const std::filesystem::path m_settings_path;
    std::mutex m_change_lock;
};

// What kind of chat it is, for the phone's list icons: "mixed", "claude-cli",
// "claude-desktop", "deepseek", "gpt", "gemini", "grok", "claude" or "other".
std::string chat_kind(const nlohmann::json& chat);

}  // namespace orvel
