/*
 * Answers token and user-info requests with what the test scripted, and records what each one
 * sent. A test can hold token requests, wait until one has arrived, change things and then release
 * it. The one condition variable serves both directions: a handler announces an arrival, and the
 * test announces the release.
 */
#include "fakes/fake_google.hpp"

namespace orvel::test {

FakeGoogle::FakeGoogle()
    : m_server([this](httplib::Server& server) {
          server.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
              // Stays the answer when the queue is empty, so a token request the test didn't plan
              // for fails with 500.
              FakeAnswer answer{500, R"({"error":"unscripted"})"};
              {
                  std::unique_lock lock(m_lock);
                  std::map<std::string, std::string> form;
                  for (const auto& [key, value] : req.params) form[key] = value;
                  m_forms.push_back(std::move(form));
                  m_types.push_back(req.get_header_value("Content-Type"));
                  // Announced before the hold, so wait_token_requests() can see a request that is
                  // still being held.
                  m_changed.notify_all();
                  // Waiting gives up the lock, so the test can go on calling in. After ten seconds
                  // the request is answered even if still held.
                  m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return !m_held; });
                  // Taken after the hold, so an answer queued while the request waits can still be
                  // the one it gets.
                  if (!m_token_answers.empty()) {
                      answer = std::move(m_token_answers.front());
                      m_token_answers.pop_front();
                  }
              }
              res.status = answer.status;
              res.set_content(answer.body, "application/json");
          });
          server.Get("/oauth2/v2/userinfo", [this](const httplib::Request& req, httplib::Response& res) {
              FakeAnswer answer;
              {
                  std::lock_guard lock(m_lock);
                  m_authorizations.push_back(req.get_header_value("Authorization"));
                  answer = m_userinfo;
              }
              res.status = answer.status;
              res.set_content(answer.body, "application/json");
          });
      }) {}

void FakeGoogle::queue_token(FakeAnswer answer) {
    std::lock_guard lock(m_lock);
    m_token_answers.push_back(std::move(answer));
}

// This answer is used again for each request, unlike token answers, which are used once.
void FakeGoogle::set_userinfo(FakeAnswer answer) {
    std::lock_guard lock(m_lock);
    m_userinfo = std::move(answer);
}

std::vector<std::map<std::string, std::string>> FakeGoogle::token_forms() {
    std::lock_guard lock(m_lock);
    return m_forms;
}

std::vector<std::string> FakeGoogle::token_content_types() {
    std::lock_guard lock(m_lock);
    return m_types;
}

std::vector<std::string> FakeGoogle::userinfo_authorizations() {
    std::lock_guard lock(m_lock);
    return m_authorizations;
}

void FakeGoogle::hold_tokens() {
    std::lock_guard lock(m_lock);
    m_held = true;
}

void FakeGoogle::release_tokens() {
    std::lock_guard lock(m_lock);
    m_held = false;
    m_changed.notify_all();
}

// Counts token requests since construction, not since the call, so `n` is a running total.
bool FakeGoogle::wait_token_requests(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return m_forms.size() >= n; });
}

}  // namespace orvel::test
