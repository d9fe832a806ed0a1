#pragma once
// The phone app's side of the picture requests: it polls the PC's list of
// wanted pictures every few milliseconds (with the access code) and answers
// each one it is handed, with a picture, with an error, or not at all.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel::test {

class FakePhone {
public:
    enum class Mode {
        draw,    // answers {"id", "image"}
        refuse,  // answers {"id", "error"}
        silent,  // polls, never answers
    };

    FakePhone(std::uint16_t port, std::string access_code, Mode mode, std::string answer);
    ~FakePhone();
    FakePhone(const FakePhone&) = delete;
    FakePhone& operator=(const FakePhone&) = delete;

    // Waits (bounded) until `n` polls were answered 200.
    bool wait_polls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits (bounded) until `n` requests were handed to the phone.
    bool wait_handed(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Every request handed out, in order ({id, images, prompt}).
    std::vector<nlohmann::json> handed();
    // The answers of the PC to the phone's posts ({"taken": …}).
    std::vector<nlohmann::json> answers();

private:
    void run();

    std::uint16_t m_port;
    std::string m_code;
    Mode m_mode;
    std::string m_answer;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::size_t m_polls = 0;
    std::vector<nlohmann::json> m_handed;
    std::vector<nlohmann::json> m_answers;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace orvel::test
