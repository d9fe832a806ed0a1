#pragma once
// Streamed bodies of the shared HTTP client, both ways: an upload pulled from
// its source while curl sends it, and an answer read piece by piece with
// back-pressure and cancelling. Private to the client's sources.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/curl_engine.hpp"

namespace orvel::http::curl_client {

// A request body pulled from its source while curl sends it: pieces are
// pulled one after another on the caller's executor while fewer than
// `k_pieces_ahead` wait, so reading and sending overlap, a source slower now
// and then doesn't stall the socket, and what is held stays bounded.
struct UploadFeed : std::enable_shared_from_this<UploadFeed> {
    std::shared_ptr<BodySource> source;
    asio::any_io_executor executor;  // runs the pulls: the caller's
    std::function<void()> wake;      // lets curl go on after a pause for a piece

    std::mutex lock;
    std::deque<std::string> pieces;  // pulled and not yet sent; the front one in part
    std::size_t offset = 0;          // of the front piece, sent already
    bool pulling = false;
    bool ended = false;
    bool waiting = false;  // curl is paused until a piece comes
    std::optional<std::string> failure;

    void pull();
};

// curl's read callback for a request body that has a source.
size_t on_upload(char* buffer, size_t size, size_t count, void* user);
// curl's write callback: the answer's body, kept whole or handed to its stream's reader.
size_t on_body(char* data, size_t size, size_t count, void* user);

class CurlStream final : public ResponseStream {
public:
    CurlStream(std::shared_ptr<Engine> engine, std::shared_ptr<Exchange> ex)
        : m_engine(std::move(engine)), m_exchange(std::move(ex)) {}
    ~CurlStream() override { m_engine->abort(m_exchange, "stream closed"); }
    void stop(std::string reason) override { m_engine->abort(m_exchange, std::move(reason)); }

    void take_head();
    int status() const override { return m_status; }
    const Headers& headers() const override { return m_headers; }
    std::optional<std::string> take_ready_piece() override;

    Task<Result<Piece>> next() override;

private:
    std::shared_ptr<Engine> m_engine;
    std::shared_ptr<Exchange> m_exchange;
    int m_status = 0;
    Headers m_headers;
};

// Lets an upload's pulls run on `executor` and wake the transfer (see curl_streams.cpp).
void feed_from(const std::shared_ptr<Engine>& engine, const std::shared_ptr<Exchange>& ex,
               asio::any_io_executor executor);

}  // namespace orvel::http::curl_client
