/*
 * Polls a local HTTP server for wanted pictures from a background thread that lives as long as the
 * object, and posts an answer for each item unless the mode is silent. The loop fills the poll
 * count, the handed items and the replies under one lock, and the test thread waits on them or
 * takes copies.
 */
#include "fakes/fake_phone.hpp"

#include <httplib.h>

namespace orvel::test {

// m_thread is declared last in the class, so the fields run() reads are built before it starts.
FakePhone::FakePhone(std::uint16_t port, std::string access_code, Mode mode, std::string answer)
    : m_port(port), m_code(std::move(access_code)), m_mode(mode), m_answer(std::move(answer)),
      m_thread([this] { run(); }) {}

// The flag is read only between rounds, so the join waits for the round in progress to finish.
FakePhone::~FakePhone() {
    m_stop = true;
    m_thread.join();
}

void FakePhone::run() {
    httplib::Client client("127.0.0.1", m_port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    httplib::Headers auth = {{"Authorization", "Bearer " + m_code}};
    while (!m_stop) {
        auto polled = client.Get("/v1/orvel/pictures/wanted", auth);
        if (polled && polled->status == 200) {
            auto wanted = nlohmann::json::parse(polled->body, nullptr, false);
            std::vector<nlohmann::json> items;
            // Indexing a missing key of this non-const object adds a null, so an absent list still
            // counts as a poll, with no items.
            if (wanted.is_object() && wanted["wanted"].is_array()) items = wanted["wanted"].get<std::vector<nlohmann::json>>();
            {
                std::lock_guard lock(m_lock);
                ++m_polls;
                // Recorded before the answer is posted, so wait_handed() can return while
                // answers() still lacks the reply.
                for (const auto& item : items) m_handed.push_back(item);
                m_changed.notify_all();
            }
            for (const auto& item : items) {
                if (m_mode == Mode::silent) continue;
                nlohmann::json done = {{"id", item["id"]}, {m_mode == Mode::draw ? "image" : "error", m_answer}};
                auto posted = client.Post("/v1/orvel/pictures/done", auth, done.dump(), "application/json");
                std::lock_guard lock(m_lock);
                // A post that failed adds a null, which keeps one entry for each post tried.
                m_answers.push_back(posted ? nlohmann::json::parse(posted->body, nullptr, false) : nlohmann::json());
                m_changed.notify_all();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool FakePhone::wait_polls(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return m_polls >= n; });
}

bool FakePhone::wait_handed(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return m_handed.size() >= n; });
}

std::vector<nlohmann::json> FakePhone::handed() {
    std::lock_guard lock(m_lock);
    return m_handed;
}

std::vector<nlohmann::json> FakePhone::answers() {
    std::lock_guard lock(m_lock);
    return m_answers;
}

}  // namespace orvel::test
