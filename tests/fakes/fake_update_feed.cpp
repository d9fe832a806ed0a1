/*
 * Serves a feed document and the executable it points to, both from one local server. The lock
 * covers the scripted status and body, which a test may change mid-run; version and bytes stay as
 * constructed.
 */
#include "fakes/fake_update_feed.hpp"

#include <nlohmann/json.hpp>

namespace orvel::test {

FakeUpdateFeed::FakeUpdateFeed(std::string version, std::string bytes)
    : m_version(std::move(version)),
      m_bytes(std::move(bytes)),
      m_server([this](httplib::Server& server) {
          server.Get("/downloads/desktop.json", [this](const httplib::Request&, httplib::Response& res) {
              std::lock_guard lock(m_lock);
              res.status = m_feed_status;
              std::string body = m_feed_body;
              // Built per request, since the address needs the port the running server got. An
              // empty scripted body also lands here: answer_feed(500, "") sends this document with
              // status 500.
              if (body.empty()) body = nlohmann::json{{"url", file_url()}, {"version", m_version}}.dump();
              res.set_content(body, "application/json");
          });
          server.Get("/files/Orvel-Desktop-.*\\.exe", [this](const httplib::Request& req, httplib::Response& res) {
              // The route pattern matches other versions too; with version 1.2.0, a request for
              // 1.3.0 gets 404.
              if (req.path != "/files/Orvel-Desktop-" + m_version + ".exe") {
                  res.status = 404;
                  return;
              }
              res.set_content(m_bytes, "application/octet-stream");
          });
      }) {}

std::string FakeUpdateFeed::file_url() const { return m_server.url("/files/Orvel-Desktop-" + m_version + ".exe"); }

void FakeUpdateFeed::answer_feed(int status, std::string body) {
    std::lock_guard lock(m_lock);
    m_feed_status = status;
    m_feed_body = std::move(body);
}

}  // namespace orvel::test
