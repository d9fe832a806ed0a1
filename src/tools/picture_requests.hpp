#pragma once
// The pictures waiting for the phone to draw them: the phone polls for the
// list and posts each picture back; the agent's call waits on its request's
// one-shot answer. Also when the phone last polled, which says whether the
// phone app is open at all.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/guarded.hpp"
#include "core/one_shot.hpp"
#include "core/result.hpp"
#include "core/stamped_ids.hpp"

namespace orvel::tools {

// The phone counts as open this long after its last poll.
inline constexpr std::int64_t k_phone_open_ms = 30'000;
// How long a request waits for the phone's picture.
inline constexpr std::int64_t k_phone_picture_wait_ms = 300'000;
// An unanswered request is listed to the phone again after this.
inline constexpr std::int64_t k_relist_after_ms = 180'000;

class PictureRequests {
public:
    // The phone's answer: a picture as Base64 text, or why it made none.
    using AnswerChannel = OneShot<Result<std::string>>;

    struct Waiting {
        std::string id;
        std::shared_ptr<AnswerChannel> answer;
    };

    // Appends a request whose id is "p" and `now_ms` (kept unique within a
    // millisecond by a counter suffix).
    Waiting add(std::string prompt, std::vector<std::string> images, std::int64_t now_ms, asio::any_io_executor ex);
    // Takes the request out, if the phone's answer hasn't already. An answer
    // that was sent and not yet received is given back, so an answer
    // reported to the phone as taken always counts.
    std::optional<Result<std::string>> remove(const Waiting& waiting);

    // The requests never handed out, or handed out more than three minutes
    // before `now_ms`, as [{id, images, prompt}]; each is marked handed out now.
    nlohmann::json hand_out(std::int64_t now_ms);

    // Takes the first request with `id` out and gives it the answer. Nothing
    // when there is no such request; else whether its waiter received it.
    std::optional<bool> answer(const std::string& id, Result<std::string> picture);

    // The phone's polls.
    void polled(std::int64_t now_ms) { m_last_poll.store(now_ms); }
    std::int64_t last_poll() const { return m_last_poll.load(); }

private:
    struct Entry {
        std::shared_ptr<AnswerChannel> answer;
        std::string id;
        std::string prompt;
        std::vector<std::string> images;
        std::int64_t handed_out = 0;
    };
    struct List {
        std::vector<Entry> entries;
        StampedIds ids;
    };
    Guarded<List> m_list;
    // Read without the list's lock: a poll must never wait for it.
    std::atomic<std::int64_t> m_last_poll{0};
};

}  // namespace orvel::tools
