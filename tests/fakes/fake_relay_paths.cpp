/*
 * Replies to GET and POST requests from one table keyed by path, logging each request first.
 * Server threads run the handler while a test scripts answers or reads the log, so one lock guards
 * both table and log.
 */
#include "fakes/fake_relay_paths.hpp"

namespace orvel::test {

FakeRelayPaths::FakeRelayPaths()
    : m_server([this](httplib::Server& server) {
          auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
          server.Get(".*", handler);
          server.Post(".*", handler);
      }) {}

void FakeRelayPaths::serve(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m_lock);
    m_calls.push_back({req.method, req.path, req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
                       req.body});
    Answer answer;
    // The method plays no part in the lookup, so GET and POST to one path share an answer.
    if (auto found = m_answers.find(req.path); found != m_answers.end()) answer = found->second;
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
}

void FakeRelayPaths::answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(m_lock);
    m_answers[path] = Answer{status, std::move(body)};
}

std::vector<RelayCall> FakeRelayPaths::calls() {
    std::lock_guard lock(m_lock);
    // The copy is made under the lock, so the caller can inspect it while requests still arrive.
    return m_calls;
}

}  // namespace orvel::test
