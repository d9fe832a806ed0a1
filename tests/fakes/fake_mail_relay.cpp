/*
 * Records every POST, whatever its path, and answers it with the status, body and type set last.
 * The handler, answer() and requests() share m_lock, so a request sees one whole answer and never
 * half of a new one.
 */
#include "fakes/fake_mail_relay.hpp"

namespace orvel::test {

FakeMailRelay::FakeMailRelay()
    : m_server([this](httplib::Server& server) {
          server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
              std::lock_guard lock(m_lock);
              m_requests.push_back(
                  {req.path, req.get_header_value("x-orvel-secret"), req.get_header_value("Content-Type"), req.body});
              res.status = m_status;
              res.set_content(m_body, m_type);
          });
      }) {}

void FakeMailRelay::answer(int status, std::string body, std::string content_type) {
    std::lock_guard lock(m_lock);
    m_status = status;
    m_body = std::move(body);
    m_type = std::move(content_type);
}

std::vector<MailRequest> FakeMailRelay::requests() {
    std::lock_guard lock(m_lock);
    return m_requests;
}

}  // namespace orvel::test
