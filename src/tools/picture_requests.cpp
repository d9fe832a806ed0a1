/*
 * Holds the requests that pass between a waiting call and the phone's polls. A request is listed
 * by add, given to a poll by hand_out, and taken out by answer or remove, whichever gets there
 * first. All four work under the list's lock, so an answer and a waiter giving up can't cross.
 */
#include "tools/picture_requests.hpp"

#include <algorithm>

namespace orvel::tools {

PictureRequests::Waiting PictureRequests::add(std::string prompt, std::vector<std::string> images,
                                              std::int64_t now_ms, asio::any_io_executor ex) {
    // Room for one answer lets try_send succeed before anyone is receiving.
    auto channel = std::make_shared<AnswerChannel>(ex, 1);
    return m_list.with([&](List& list) {
        std::string id = list.ids.next("p", now_ms);
        list.entries.push_back(Entry{channel, id, std::move(prompt), std::move(images), 0});
        return Waiting{id, channel};
    });
}

std::optional<Result<std::string>> PictureRequests::remove(const Waiting& waiting) {
    return m_list.with([&](List& list) {
        std::erase_if(list.entries, [&](const Entry& e) { return e.id == waiting.id; });
        std::optional<Result<std::string>> given;
        // An answer may have been sent just before this took the lock; an empty channel leaves
        // `given` unset.
        waiting.answer->try_receive([&](boost::system::error_code ec, Result<std::string> picture) {
            if (!ec) given = std::move(picture);
        });
        return given;
    });
}

nlohmann::json PictureRequests::hand_out(std::int64_t now_ms) {
    nlohmann::json wanted = nlohmann::json::array();
    m_list.with([&](List& list) {
        for (auto& e : list.entries) {
            // 0 means never handed out. Listed at 1,000 ms, a request is skipped up to 181,000 and
            // listed again from 181,001.
            if (e.handed_out != 0 && now_ms - e.handed_out <= k_relist_after_ms) continue;
            e.handed_out = now_ms;
            wanted.push_back({{"id", e.id}, {"images", e.images}, {"prompt", e.prompt}});
        }
    });
    return wanted;
}

std::optional<bool> PictureRequests::answer(const std::string& id, Result<std::string> picture) {
    return m_list.with([&](List& list) -> std::optional<bool> {
        auto it = std::find_if(list.entries.begin(), list.entries.end(), [&](const Entry& e) { return e.id == id; });
        if (it == list.entries.end()) return std::nullopt;
        // Moved out first, as erasing destroys the entry that holds the channel.
        auto channel = std::move(it->answer);
        list.entries.erase(it);
        // The waiter takes its entry out under this lock once it stops
        // waiting, so a request still listed still has its waiter.
        return channel->try_send(boost::system::error_code(), std::move(picture));
    });
}

}  // namespace orvel::tools
