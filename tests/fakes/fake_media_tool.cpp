#include "fakes/fake_media_tool.hpp"

#include <cctype>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"

namespace orvel::test {

namespace {

void add_private_headers(httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"secret.png\"");
    res.set_header("Set-Cookie", "session=tool-only");
    res.set_header("X-Tool-Private", "yes");
}

void echo(const httplib::Request& req, httplib::Response& res) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : req.headers) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        headers[lower] = value;
    }
    nlohmann::json answer = {
        {"method", req.method},
        {"target", req.target},
        {"headers", headers},
        {"body_size", req.body.size()},
        {"body_sha256", to_hex(sha256(req.body))},
    };
    add_private_headers(res);
    res.set_content(answer.dump(), "application/json");
}

}  // namespace

FakeMediaTool::FakeMediaTool()
    : m_server([this](httplib::Server& server) {
          auto counted = [this](void (*handler)(const httplib::Request&, httplib::Response&)) {
              return [this, handler](const httplib::Request& req, httplib::Response& res) {
                  ++m_requests;
                  handler(req, res);
              };
          };
          server.Get("/echo.*", counted(echo));
          server.Post("/echo.*", counted(echo));
          server.Put("/echo.*", counted(echo));
          server.Delete("/echo.*", counted(echo));
          server.Patch("/echo.*", counted(echo));
          server.Get("/stream", [this](const httplib::Request& req, httplib::Response& res) {
              ++m_requests;
              int pieces = req.has_param("pieces") ? std::stoi(req.get_param_value("pieces")) : 3;
              add_private_headers(res);
              res.set_chunked_content_provider(
                  "text/event-stream", [pieces](std::size_t offset, httplib::DataSink& sink) {
                      // Each call writes one piece; the offset counts bytes so far.
                      int sent = static_cast<int>(offset / 16);
                      if (sent >= pieces) {
                          sink.done();
                          return true;
                      }
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      std::string piece = "data: piece" + std::to_string(10000 + sent).substr(1) + "\n";
                      sink.write(piece.data(), piece.size());
                      return true;
                  });
          });
          server.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
              ++m_requests;
              res.status = std::stoi(req.matches[1]);
              res.set_content("tool says " + std::string(req.matches[1]), "text/plain");
          });
          server.Get("/break", [this](const httplib::Request&, httplib::Response& res) {
              ++m_requests;
              res.set_content_provider(1000, "application/octet-stream",
                                       [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                           if (offset > 0) return false;  // drops the connection
                                           sink.write(std::string(500, 'x').data(), 500);
                                           return true;
                                       });
          });
      }) {}

}  // namespace orvel::test
