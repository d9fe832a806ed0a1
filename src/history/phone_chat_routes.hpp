#pragma once
// The phone's chat store over the local API ("Your chats"), and the same
// operations as the window's chat view asks for them. Each runs its file work
// as one job of the blocking pool.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/api.hpp"
#include "history/deps.hpp"

namespace orvel {

class PhoneChatsStore;

inline constexpr std::string_view k_chat_not_here = "That chat isn't on this PC.";

// GET /v1/orvel/chats
Task<http::Reply> get_chats(HistoryDeps deps, http::Request request);
// GET /v1/orvel/chats/one?id=
Task<http::Reply> get_chats_one(HistoryDeps deps, http::Request request);
// POST /v1/orvel/chats {a chat}
Task<http::Reply> post_chats(HistoryDeps deps, http::Request request);
// POST /v1/orvel/chats/forget {"id"}
Task<http::Reply> post_chats_forget(HistoryDeps deps, http::Request request);

// The window's commands: the list (never an error), one chat ("That chat
// isn't on this PC." when it isn't), and a chat merged into the store.
Task<Result<nlohmann::json>> my_chats(std::shared_ptr<PhoneChatsStore> chats);
Task<Result<nlohmann::json>> my_chat(std::shared_ptr<PhoneChatsStore> chats, std::string id);
Task<Result<nlohmann::json>> my_chat_put(std::shared_ptr<PhoneChatsStore> chats, nlohmann::json chat);

}  // namespace orvel
