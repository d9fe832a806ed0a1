#pragma once
// Google's OAuth token and user-information endpoints, faked on 127.0.0.1:
// scripted answers, the forms and authorizations they were sent, and a gate
// that holds token answers back while a test does something in between.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_upstream.hpp"

namespace orvel::test {

struct FakeAnswer {
    int status = 200;
    std::string body;
};

class FakeGoogle {
public:
    FakeGoogle();
    ~FakeGoogle() { release_tokens(); }

    std::string token_url() const { return m_server.url("/token"); }
    std::string userinfo_url() const { return m_server.url("/oauth2/v2/userinfo"); }

    // The token endpoint's next answers, in order; once they are used up it
    // answers 500 {"error":"unscripted"}.
    void queue_token(FakeAnswer answer);
    void set_userinfo(FakeAnswer answer);

    // The forms posted to the token endpoint, decoded, in order.
    std::vector<std::map<std::string, std::string>> token_forms();
    // Their content types.
    std::vector<std::string> token_content_types();
    // The authorization headers of user-information requests, in order.
    std::vector<std::string> userinfo_authorizations();

    // While held, token requests wait (at most 10 s) before they are answered.
    void hold_tokens();
    void release_tokens();
    // Waits (bounded) until `n` token requests have arrived.
    bool wait_token_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<FakeAnswer> m_token_answers;
    FakeAnswer m_userinfo{200, R"({"email":"person@example.com","id":"1"})"};
    std::vector<std::map<std::string, std::string>> m_forms;
    std::vector<std::string> m_types;
    std::vector<std::string> m_authorizations;
    bool m_held = false;
    FakeUpstream m_server;  // last: its handlers use the members above
};

}  // namespace orvel::test
