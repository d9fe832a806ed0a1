/*
 * Offers the phone's chat store to the phone as HTTP replies and to the window as plain results.
 * Reading and merging go through shared helpers that each run one store call as a job and wait for
 * it, so the two sides differ only in how they report a failure. Forgetting has no window command
 * here and runs its job in its own handler.
 */
#include "history/phone_chat_routes.hpp"

#include <fmt/format.h>

#include "core/json_io.hpp"
#include "api/guard.hpp"
#include "app/activity_log.hpp"
#include "desktop/job.hpp"
#include "history/phone_chats.hpp"

namespace orvel {
namespace {

// The list, read on the pool; a job the runtime gave up on is described.
Task<Result<nlohmann::json>> listed(std::shared_ptr<PhoneChatsStore> chats) {
    // The job holds its own share of the store, which therefore lives at least as long as the job
    // does.
    auto list = [chats = std::move(chats)] { return chats->list(); };
    co_return co_await run_job(std::move(list));
}

// One chat, or none when it isn't stored (or the job failed).
Task<std::optional<nlohmann::json>> one_chat(std::shared_ptr<PhoneChatsStore> chats, std::string id) {
    auto read = [chats = std::move(chats), id = std::move(id)] { return chats->read(id); };
    auto chat = co_await run_job(std::move(read));
    if (!chat) co_return std::nullopt;
    // `chat` is the job's result and `*chat` the store's optional, which is still empty when the
    // chat isn't stored.
    co_return std::move(*chat);
}

Task<Result<nlohmann::json>> merged(std::shared_ptr<PhoneChatsStore> chats, nlohmann::json chat) {
    auto merge = [chats = std::move(chats), chat = std::move(chat)] { return chats->merge(chat); };
    auto result = co_await run_job(std::move(merge));
    // The job's own failure and the store's refusal become one result, so callers have a single
    // error to check.
    if (!result) co_return tl::unexpected(result.error());
    co_return std::move(*result);
}

}  // namespace

Task<http::Reply> get_chats(HistoryDeps deps, http::Request) {
    auto list = co_await listed(deps.phone_chats);
    if (!list) co_return error_response(*deps.log, 500, fmt::format("Couldn't read your chats: {}", list.error()));
    co_return http::json_response(200, *list);
}

Task<http::Reply> get_chats_one(HistoryDeps deps, http::Request request) {
    auto chat = co_await one_chat(deps.phone_chats, query_text(request, "id"));
    if (!chat) co_return error_response(*deps.log, 404, k_chat_not_here);
    co_return http::json_response(200, *chat);
}

Task<http::Reply> post_chats(HistoryDeps deps, http::Request request) {
    nlohmann::json body = std::move(request.json);
    auto chat = co_await merged(deps.phone_chats, std::move(body));
    if (!chat) co_return error_response(*deps.log, 400, chat.error());
    // The answer is the chat as merged, which can hold messages and pictures that the phone didn't
    // send.
    co_return http::json_response(200, *chat);
}

Task<http::Reply> post_chats_forget(HistoryDeps deps, http::Request request) {
    nlohmann::json body = std::move(request.json);
    auto forget = [chats = deps.phone_chats, id = json_text_or(body, "id")] { return chats->forget(id); };
    auto forgotten = co_await run_job(std::move(forget));
    // A chat that wasn't stored is forgotten all the same; one that stays on
    // the disk is not, and the phone is told so instead of dropping it.
    if (!forgotten)
        co_return error_response(*deps.log, 500, fmt::format("Couldn't forget that chat: {}", forgotten.error()));
    // The first check was for the job, this one is for the store's own result inside it.
    if (!*forgotten)
        co_return error_response(*deps.log, 500, fmt::format("Couldn't forget that chat: {}", forgotten->error()));
    co_return http::json_response(200, nlohmann::json{{"ok", true}});
}

Task<Result<nlohmann::json>> my_chats(std::shared_ptr<PhoneChatsStore> chats) {
    auto list = co_await listed(std::move(chats));
    // An empty list under the same key, so the window reads "chats" as an array whether or not the
    // job worked.
    if (!list) co_return nlohmann::json{{"chats", nlohmann::json::array()}};
    co_return std::move(*list);
}

Task<Result<nlohmann::json>> my_chat(std::shared_ptr<PhoneChatsStore> chats, std::string id) {
    auto chat = co_await one_chat(chats, std::move(id));
    if (!chat) co_return fail(std::string(k_chat_not_here));
    co_return std::move(*chat);
}

Task<Result<nlohmann::json>> my_chat_put(std::shared_ptr<PhoneChatsStore> chats, nlohmann::json chat) {
    // Unlike the list, a failure here reaches the window with its text unchanged, be it the job's
    // or the store's.
    co_return co_await merged(std::move(chats), std::move(chat));
}

}  // namespace orvel
