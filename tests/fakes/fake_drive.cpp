/*
 * Serves a small set of in-memory files over HTTP and keeps a record of each request that reaches
 * a route. Handlers and the test's own calls share the members under m_lock, which isn't
 * recursive: a handler first lets `record` take and release it, then locks again to look up its
 * answer.
 */
#include "fakes/fake_drive.hpp"

#include <nlohmann/json.hpp>

namespace orvel::test {

namespace {

void answer_file(const FakeDrive::File& file, std::string content, httplib::Response& res) {
    res.status = file.download_status;
    if (!file.broken) {
        res.set_content(content, "application/octet-stream");
        return;
    }
    // The provider runs after the handler has returned, so the bytes need an owner of their own.
    // Half is rounded down: 7 bytes send 3.
    auto half = std::make_shared<std::string>(content.substr(0, content.size() / 2));
    res.set_chunked_content_provider("application/octet-stream", [half](std::size_t, httplib::DataSink& sink) {
        sink.write(half->data(), half->size());
        return false;  // cut: the chunked body never ends
    });
}

}  // namespace

FakeDrive::FakeDrive()
    : m_server([this](httplib::Server& server) {
          // Handlers capture this by copy because it is a local of the setup function and is gone
          // once that returns. A query key given twice keeps its last value.
          auto record = [this](const httplib::Request& req) {
              Seen seen{req.path, {}, req.get_header_value("Authorization")};
              for (const auto& [key, value] : req.params) seen.query[key] = value;
              std::lock_guard lock(m_lock);
              m_seen.push_back(std::move(seen));
          };
          server.Get("/drive/v3/files", [this, record](const httplib::Request& req, httplib::Response& res) {
              record(req);
              std::lock_guard lock(m_lock);
              // The query is recorded but not interpreted; every search gets the same body.
              res.set_content(m_search, "application/json");
          });
          server.Get(R"(/drive/v3/files/([^/]+)/export)",
                     [this, record](const httplib::Request& req, httplib::Response& res) {
                         record(req);
                         std::lock_guard lock(m_lock);
                         auto file = m_files.find(req.matches[1]);
                         if (file == m_files.end()) {
                             res.status = 404;
                             return;
                         }
                         // The prefix sets an export apart from a plain download: content "abc"
                         // exports as "PDF of abc".
                         answer_file(file->second, "PDF of " + file->second.content, res);
                     });
          // The id pattern stops at a slash, so a path ending in /export doesn't match here.
          server.Get(R"(/drive/v3/files/([^/]+))", [this, record](const httplib::Request& req, httplib::Response& res) {
              record(req);
              std::lock_guard lock(m_lock);
              auto file = m_files.find(req.matches[1]);
              if (file == m_files.end()) {
                  res.status = 404;
                  res.set_content(R"({"error":{"code":404,"message":"File not found: )" + std::string(req.matches[1]) +
                                      R"(."}})",
                                  "application/json");
                  return;
              }
              if (req.get_param_value("alt") == "media") {
                  answer_file(file->second, file->second.content, res);
                  return;
              }
              nlohmann::json meta = {{"name", file->second.name}, {"mimeType", file->second.mime_type}};
              res.set_content(meta.dump(), "application/json");
          });
      }) {}

void FakeDrive::set_search_answer(std::string body) {
    std::lock_guard lock(m_lock);
    m_search = std::move(body);
}

// Adding an id again replaces the earlier file.
void FakeDrive::add_file(std::string id, File file) {
    std::lock_guard lock(m_lock);
    m_files[std::move(id)] = std::move(file);
}

std::vector<FakeDrive::Seen> FakeDrive::requests() {
    std::lock_guard lock(m_lock);
    return m_seen;
}

}  // namespace orvel::test
