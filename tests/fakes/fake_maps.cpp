/*
 * Answers place searches from a table and every route request with one shared body. Both handlers
 * note the request before they answer, under the same m_lock as the setters, so a test may change
 * answers between requests.
 */
#include "fakes/fake_maps.hpp"

namespace orvel::test {

FakeMaps::FakeMaps()
    : m_server([this](httplib::Server& server) {
          server.Get("/search", [this](const httplib::Request& req, httplib::Response& res) {
              std::lock_guard lock(m_lock);
              m_seen.push_back({req.target, req.get_header_value("User-Agent")});
              // The lookup uses the decoded text while the record above keeps the raw target:
              // "/search?q=New%20York" finds the place set as "New York".
              auto place = m_places.find(req.get_param_value("q"));
              res.set_content(place == m_places.end() ? "[]" : place->second, "application/json");
          });
          server.Get(R"(/route/v1/driving/.*)", [this](const httplib::Request& req, httplib::Response& res) {
              std::lock_guard lock(m_lock);
              m_seen.push_back({req.target, req.get_header_value("User-Agent")});
              res.set_content(m_route, "application/json");
          });
      }) {}

void FakeMaps::set_place(std::string q, std::string body) {
    std::lock_guard lock(m_lock);
    m_places[std::move(q)] = std::move(body);
}

void FakeMaps::set_route(std::string body) {
    std::lock_guard lock(m_lock);
    m_route = std::move(body);
}

// Returns a copy, which stays valid while further requests are added.
std::vector<FakeMaps::Seen> FakeMaps::requests() {
    std::lock_guard lock(m_lock);
    return m_seen;
}

}  // namespace orvel::test
