/*
 * Plays the tool behind the media proxy with one full server and two raw connections that give up
 * in the middle of an upload. The server's routes are set up in the constructor and count each
 * request before they answer it. Uploads go through take(), which checks each piece against
 * upload_byte(), so sender and receiver agree on the content without storing it. The counters are
 * atomic because handlers write them while a test reads them.
 */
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
        // Names that differ only in case share one key, so of a repeated header the value read
        // last stays.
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

// Returns without writing anything, so the uploader meets a connection that ends while it still
// has body to send.
void take_a_mib_and_drop(RawConnection& connection) {
    if (connection.read_head().empty()) return;
    (void)connection.read_exact(std::size_t{1} << 20);
}

// The answer goes out while the rest of the upload is still unread. Closing at once with unread
// bytes could make TCP reset the connection and lose the answer, hence the wait at the end. The
// Content-Length of 9 is the length of "too large" and must change with that text.
void take_a_mib_and_refuse(RawConnection& connection) {
    if (connection.read_head().empty()) return;
    (void)connection.read_exact(std::size_t{1} << 20);
    (void)connection.write("HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
                           "Connection: close\r\n\r\ntoo large");
    // Until the proxy has read the answer and closed its end.
    (void)connection.wait_closed(std::chrono::seconds(20));
}

}  // namespace

// Depends on the offset alone, so any piece can be made or checked by itself. Offsets 0 and 256
// have the same low byte, yet give 0 and 31, because the second also takes in (256 >> 8) * 31.
char upload_byte(std::uint64_t offset) {
    // Every byte of the offset stirred in: a piece moved by any distance
    // lands on bytes that differ somewhere along it.
    auto mixed = offset ^ (offset >> 8) * 31 ^ (offset >> 16) * 131 ^ (offset >> 24) * 17;
    return static_cast<char>(mixed & 0xff);
}

void FakeMediaTool::take(const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    // Reset before the count moves, so a test that sees the count sees this upload.
    m_upload_bytes = 0;
    ++m_requests;
    // Stays -1 when every byte matches, and also for an empty body.
    std::int64_t first_wrong = -1;
    std::uint64_t size = 0;
    // `size` grows only after the loop, so size + i is the byte's offset in the whole upload, not
    // in this piece. Comparing stops at the first mismatch, but the pieces are still read and
    // counted to the end.
    bool whole = reader([&](const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n && first_wrong < 0; ++i)
            if (data[i] != upload_byte(size + i)) first_wrong = static_cast<std::int64_t>(size + i);
        size += n;
        m_upload_bytes = size;
        return true;
    });
    // The reader returns false when the connection ends before the body does. Such an upload
    // counts as cut, and no checksum result is given for it.
    if (!whole) {
        ++m_uploads_cut;
        res.status = 400;
        return;
    }
    res.set_content(nlohmann::json{{"first_wrong", first_wrong}, {"size", size}}.dump(), "application/json");
}

FakeMediaTool::FakeMediaTool()
    : m_dropping(take_a_mib_and_drop),
      m_refusing(take_a_mib_and_refuse),
      m_server([this](httplib::Server& server) {
          // Longer than any test waits: an upload that ends early must be
          // ended by the proxy, not by the tool's own patience.
          server.set_read_timeout(120, 0);
          // The overload with a ContentReader runs the handler before the body has been read. With
          // the plain one the body would be collected first, and upload_bytes() could not show
          // progress.
          server.Post("/take", [this](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) { take(req, res, reader); });
          // Wraps a plain function so that it is counted too. The inner lambda copies the pointer,
          // since it lives on in the server after this constructor is done.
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
                      // Zero pieces end the stream on the first call, with an empty body.
                      if (sent >= pieces) {
                          sink.done();
                          return true;
                      }
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      // Every piece must be 16 bytes, since the division above turns the offset
                      // back into a piece number. For sent = 2, 10002 loses its first digit and
                      // gives "data: piece0002" and a newline: 11 + 4 + 1 bytes. The next offset
                      // is then 48, which is piece 3.
                      std::string piece = "data: piece" + std::to_string(10000 + sent).substr(1) + "\n";
                      sink.write(piece.data(), piece.size());
                      return true;
                  });
          });
          server.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
              ++m_requests;
              res.status = std::stoi(req.matches[1]);
              // As HTTP has it, and as curl reads it: these two carry no body.
              if (res.status == 204 || res.status == 304) return res.set_header("Content-Type", "text/plain");
              res.set_content("tool says " + std::string(req.matches[1]), "text/plain");
          });
          // A redirect to the query's `to`, as a tool might send one anywhere.
          auto moved = [this](const httplib::Request& req, httplib::Response& res) {
              ++m_requests;
              res.status = std::stoi(req.matches[1]);
              res.set_header("Location", req.get_param_value("to"));
              add_private_headers(res);
              res.set_content("tool says moved", "text/plain");
          };
          server.Get(R"(/moved/(\d+))", moved);
          server.Post(R"(/moved/(\d+))", moved);
          server.Get("/break", [this](const httplib::Request&, httplib::Response& res) {
              ++m_requests;
              // The length promises 1000 bytes. The first call, at offset 0, writes 500, and the
              // second, at offset 500, returns false.
              res.set_content_provider(1000, "application/octet-stream",
                                       [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                           if (offset > 0) return false;  // drops the connection
                                           sink.write(std::string(500, 'x').data(), 500);
                                           return true;
                                       });
          });
      }) {}

}  // namespace orvel::test
