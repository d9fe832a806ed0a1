#include "history/phone_chats.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "platform/unicode.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_access.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// Unreadable copies of one chat file kept aside, at most.
constexpr int k_unreadable_names = 1000;
constexpr std::string_view k_not_kept_aside = "The stored copy of that chat can't be read and couldn't be kept aside";

// A chat is posted whole in a body of up to 64 MiB, and merges add the
// pictures of both copies: a file past this is no chat of ours.
constexpr std::size_t k_chat_file_limit = 256 * 1024 * 1024;

// Digits of the id's SHA-256 that keep filtered names apart.
constexpr std::size_t k_id_digest_chars = 16;

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string filtered_id(std::string_view id) {
    std::string kept;
    for (char c : id) {
        if (kept.size() == k_chat_file_id_chars) break;
        if (is_name_char(c)) kept.push_back(c);
    }
    return kept;
}

bool is_plain_id(std::string_view id) {
    return !id.empty() && id.size() <= k_chat_file_id_chars && std::all_of(id.begin(), id.end(), is_name_char);
}

// Where earlier versions stored every chat: the filtered id alone, which two
// ids could share (an id without any kept character even gave ".json").
fs::path filtered_name_path(const fs::path& settings_path, std::string_view id) {
    return phone_chats_dir(settings_path) / (filtered_id(id) + ".json");
}

std::optional<nlohmann::json> read_json_file(const fs::path& path) {
    auto text = read_file(path, k_chat_file_limit);
    if (!text) return std::nullopt;
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

struct StoredChat {
    nlohmann::json chat;
    fs::path path;
};

// True when the value is a chat with an id of its own other than `id`: under
// a shared name an earlier version may have stored another chat than the one
// the name is now for.
bool holds_other_chat(const nlohmann::json& value, std::string_view id) {
    if (!value.is_object()) return false;
    auto held = value.find("id");
    return held != value.end() && held->is_string() && held->get<std::string>() != id;
}

// The stored copy and the file it was found in: the chat's own file, else a
// file of an earlier version under the filtered name that holds this very id.
std::optional<StoredChat> find_stored(const fs::path& settings_path, std::string_view id) {
    auto own = phone_chat_path(settings_path, id);
    if (own) {
        auto chat = read_json_file(*own);
        if (chat && !holds_other_chat(*chat, id)) return StoredChat{std::move(*chat), *own};
    }
    auto earlier = filtered_name_path(settings_path, id);
    if (own && *own == earlier) return std::nullopt;
    auto chat = read_json_file(earlier);
    if (!chat || json_text_or(*chat, "id") != id) return std::nullopt;
    return StoredChat{std::move(*chat), earlier};
}

std::string message_key(const nlohmann::json& message) {
    if (message.is_object()) {
        auto id = message.find("id");
        if (id != message.end() && id->is_string()) return id->get<std::string>();
    }
    return std::to_string(int_field(message, "time")) + "|" + json_text_or(message, "text");
}

// The older copy's messages, then the newer copy's: a key seen before is
// replaced where it stood, so the newer version wins and keeps its place.
nlohmann::json merged_messages(const nlohmann::json& older, const nlohmann::json& newer) {
    std::vector<nlohmann::json> merged;
    std::unordered_map<std::string, std::size_t> position;
    for (const auto* copy : {&older, &newer}) {
        if (!copy->is_object()) continue;
        auto messages = copy->find("messages");
        if (messages == copy->end() || !messages->is_array()) continue;
        for (const auto& message : *messages) {
            auto [at, fresh] = position.try_emplace(message_key(message), merged.size());
            if (fresh) merged.push_back(message);
            else merged[at->second] = message;
        }
    }
    std::stable_sort(merged.begin(), merged.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return int_field(a, "time") < int_field(b, "time");
    });
    return nlohmann::json(std::move(merged));
}

nlohmann::json merged_pictures(const nlohmann::json& older, const nlohmann::json& newer) {
    auto pictures = nlohmann::json::object();
    for (const auto* copy : {&older, &newer}) {
        if (!copy->is_object()) continue;
        auto found = copy->find("imageData");
        if (found == copy->end() || !found->is_object()) continue;
        for (const auto& [name, data] : found->items()) pictures[name] = data;
    }
    return pictures;
}

nlohmann::json merged_chat(const nlohmann::json& stored, const nlohmann::json& incoming) {
    bool stored_newer = int_field(incoming, "updatedAt") < int_field(stored, "updatedAt");
    const auto& newer = stored_newer ? stored : incoming;
    const auto& older = stored_newer ? incoming : stored;

    nlohmann::json result = newer.is_object() ? newer : nlohmann::json::object();
    result["messages"] = merged_messages(older, newer);
    auto pictures = merged_pictures(older, newer);
    if (pictures.empty()) result.erase("imageData");
    else result["imageData"] = std::move(pictures);
    const auto& messages = result["messages"];
    std::int64_t last_time = messages.empty() ? 0 : int_field(messages.back(), "time");
    result["updatedAt"] = std::max(int_field(newer, "updatedAt"), last_time);
    return result;
}

// A file that holds no chat (broken JSON, another kind of value) is about to
// be replaced: it moves to "….unreadable" first, so what it held isn't lost
// without a trace. One kept aside earlier stays: the next takes
// "….unreadable-2", "-3" and so on. The list passes such files over. Fails
// when the file stays where it is, so that nothing is written over it.
Result<void> keep_aside_unreadable(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return {};
    for (int n = 1; n <= k_unreadable_names; ++n) {
        fs::path aside = path;
        aside += n == 1 ? std::string(".unreadable") : fmt::format(".unreadable-{}", n);
        auto moved = platform::move_to_free_path(path, aside);
        if (moved.state == platform::NewFileState::created) return {};
        if (moved.state == platform::NewFileState::failed) return fail(fmt::format("{}: {}", k_not_kept_aside, moved.error));
    }
    return fail(fmt::format("{}: {} are kept already.", k_not_kept_aside, k_unreadable_names));
}

Result<void> write_chat(const fs::path& path, const nlohmann::json& chat) {
    return platform::write_file_atomic(path, chat.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Clears the chat's own file before it is written: another chat that an
// earlier version stored under this shared name moves to a file of its own
// (joined with what that file holds already); what holds no chat is kept aside.
Result<void> clear_place(const fs::path& settings_path, const fs::path& path, std::string_view id) {
    auto held = read_json_file(path);
    if (held && holds_other_chat(*held, id)) {
        std::string other = json_text_or(*held, "id");
        auto home = phone_chat_path(settings_path, other);
        if (home && *home != path) {
            auto there = read_json_file(*home);
            bool usable = there && there->is_object() && !holds_other_chat(*there, other);
            if (usable || keep_aside_unreadable(*home)) {
                if (write_chat(*home, usable ? merged_chat(*there, *held) : *held)) return {};
            }
        }
    }
    return keep_aside_unreadable(path);
}

nlohmann::json chat_summary(const nlohmann::json& chat) {
    auto messages = chat.is_object() ? chat.find("messages") : chat.end();
    std::size_t count = messages != chat.end() && messages->is_array() ? messages->size() : 0;
    return {{"id", json_text_or(chat, "id")},
            {"title", json_text_or(chat, "title", "Chat")},
            {"updatedAt", int_field(chat, "updatedAt")},
            {"count", count},
            {"kind", chat_kind(chat)}};
}

// The model families, by how the model's own name starts; the first match wins.
struct Family {
    std::string_view prefix;
    std::string_view kind;
};
constexpr Family k_families[] = {
    {"deepseek", "deepseek"},
    {"gpt", "gpt"},
    {"chatgpt", "gpt"},
    {"o1", "gpt"},
    {"o3", "gpt"},
    {"o4", "gpt"},
    {"gemini", "gemini"},
    {"gemma", "gemini"},
    {"grok", "grok"},
    {"claude", "claude"},
};

}  // namespace

std::int64_t int_field(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return 0;
    auto found = value.find(key);
    if (found == value.end()) return 0;
    if (found->is_number_unsigned()) {
        auto n = found->get<std::uint64_t>();
        return n > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? 0 : std::int64_t(n);
    }
    if (found->is_number_integer()) return found->get<std::int64_t>();
    return 0;
}

fs::path phone_chats_dir(const fs::path& settings_path) {
    fs::path dir = settings_path.has_parent_path() ? settings_path.parent_path() / "chats" : fs::path("chats");
    // A failure shows when the chat is written.
    (void)platform::make_folders(dir, platform::FileKind::own);
    return dir;
}

std::optional<fs::path> phone_chat_path(const fs::path& settings_path, std::string_view id) {
    if (is_plain_id(id)) return phone_chats_dir(settings_path) / (std::string(id) + ".json");
    std::string kept = filtered_id(id);
    if (kept.empty()) return std::nullopt;
    std::string digest = sha256_hex(id).substr(0, k_id_digest_chars);
    return phone_chats_dir(settings_path) / (kept + "." + digest + ".json");
}

PhoneChatsStore::PhoneChatsStore(fs::path settings_path) : m_settings_path(std::move(settings_path)) {}

std::optional<nlohmann::json> PhoneChatsStore::read(std::string_view id) const {
    auto stored = find_stored(m_settings_path, id);
    if (!stored) return std::nullopt;
    return std::move(stored->chat);
}

Result<nlohmann::json> PhoneChatsStore::merge(const nlohmann::json& incoming) {
    std::string id = json_text_or(incoming, "id");
    auto path = phone_chat_path(m_settings_path, id);
    if (!incoming.is_object() || !path) return fail(std::string(k_chat_without_id));

    std::lock_guard lock(m_change_lock);
    auto stored = find_stored(m_settings_path, id);
    // A stored value that is no object holds no chat to keep: merging with it
    // would start the result from nothing and lose the chat's id and title.
    if (stored && !stored->chat.is_object()) stored.reset();
    if (!stored || stored->path != *path) {
        if (auto cleared = clear_place(m_settings_path, *path, id); !cleared) return fail(cleared.error());
    }
    nlohmann::json result = stored ? merged_chat(stored->chat, incoming) : incoming;

    if (auto written = write_chat(*path, result); !written) return fail(written.error());
    if (stored && stored->path != *path) {
        // Moved off an earlier version's shared name; the copy just written holds it all.
        std::error_code ignored;
        fs::remove(stored->path, ignored);
    }
    return result;
}

nlohmann::json PhoneChatsStore::list() const {
    std::vector<nlohmann::json> chats;
    std::error_code ec;
    for (fs::directory_iterator it(phone_chats_dir(m_settings_path), ec), end; !ec && it != end; it.increment(ec)) {
        // ".json" alone has no extension, so a leftover "x.json.tmp" and such a file are both passed over.
        if (it->path().extension() != ".json") continue;
        auto chat = read_json_file(it->path());
        if (chat) chats.push_back(chat_summary(*chat));
    }
    std::stable_sort(chats.begin(), chats.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return a["updatedAt"].get<std::int64_t>() > b["updatedAt"].get<std::int64_t>();
    });
    return {{"chats", std::move(chats)}};
}

Result<Forgotten> PhoneChatsStore::forget(std::string_view id) {
    std::lock_guard lock(m_change_lock);
    // The chat's own file goes unless it holds another chat; an earlier
    // version's file under the filtered name only when it holds this very chat.
    std::vector<fs::path> files;
    auto own = phone_chat_path(m_settings_path, id);
    if (own) {
        auto held = read_json_file(*own);
        if (!held || !holds_other_chat(*held, id)) files.push_back(*own);
    }
    auto earlier = filtered_name_path(m_settings_path, id);
    if (!own || *own != earlier) {
        auto chat = read_json_file(earlier);
        if (chat && json_text_or(*chat, "id") == id) files.push_back(earlier);
    }
    bool deleted = false;
    for (const auto& file : files) {
        std::error_code ec;
        if (fs::remove(file, ec)) deleted = true;
        else if (ec) return fail(ec.message());
    }
    return deleted ? Forgotten::deleted : Forgotten::not_stored;
}

std::string chat_kind(const nlohmann::json& chat) {
    if (chat.is_object()) {
        auto mixed = chat.find("mixed");
        if (mixed != chat.end() && mixed->is_boolean() && mixed->get<bool>()) return "mixed";
    }
    std::string model = json_text_or(chat, "mainModel");
    if (model.empty()) model = json_text_or(chat, "model");
    model = platform::lower_unicode(model);
    if (model.starts_with("claude-cli/")) return "claude-cli";
    if (model.starts_with("claude-desktop")) return "claude-desktop";
    auto slash = model.rfind('/');
    std::string_view own(model);
    if (slash != std::string::npos) own.remove_prefix(slash + 1);
    for (const auto& family : k_families)
        if (own.starts_with(family.prefix)) return std::string(family.kind);
    return "other";
}

}  // namespace orvel
