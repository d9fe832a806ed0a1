// Streamed bodies of the shared HTTP client: uploads fed from a BodySource,
// answers read piece by piece (see curl_streams.hpp).

#include "http/curl_streams.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>

namespace orvel::http::curl_client {

namespace {

// A stream stops reading from the network while this much waits for its reader.
constexpr std::size_t k_stream_high_water = 64 * 1024;
// Pieces of an upload pulled from its source ahead of curl.
constexpr std::size_t k_pieces_ahead = 4;

Task<void> pull_pieces(std::shared_ptr<UploadFeed> feed) {
    bool more = true;
    while (more) {
        Result<Piece> got = Piece();
        try {
            got = co_await feed->source->next();
        } catch (const std::exception& e) {
            got = fail(e.what());
        }
        bool wake = false;
        {
            std::lock_guard guard(feed->lock);
            if (!got) feed->failure = got.error();
            else if (!*got) feed->ended = true;
            else if (!(*got)->empty()) feed->pieces.push_back(std::move(**got));
            more = !feed->failure && !feed->ended && feed->pieces.size() < k_pieces_ahead;
            feed->pulling = more;
            wake = std::exchange(feed->waiting, false);
        }
        if (wake && feed->wake) feed->wake();
    }
}

}  // namespace

// Posted first: co_spawn would start the pull in place on a thread of the
// caller's context, inside curl's callback and under the engine's lock, which
// a piece that is ready at once would then take again to wake curl.
void UploadFeed::pull() {
    asio::post(executor, [feed = shared_from_this()] {
        auto ex = feed->executor;
        asio::co_spawn(ex, pull_pieces(std::move(feed)), asio::detached);
    });
}

// curl's read callback, on whichever loop thread drives the transfer, under
// the engine's lock. It fills as much of curl's buffer as the pulled pieces
// have: each call costs curl one send and one wait for the socket.
size_t on_upload(char* buffer, size_t size, size_t count, void* user) {
    auto& feed = *static_cast<UploadFeed*>(user);
    size_t room = size * count;
    size_t given = 0;
    bool start_pull = false;
    {
        std::lock_guard guard(feed.lock);
        if (feed.failure) return CURL_READFUNC_ABORT;
        while (given < room && !feed.pieces.empty()) {
            const std::string& front = feed.pieces.front();
            size_t n = std::min(room - given, front.size() - feed.offset);
            std::memcpy(buffer + given, front.data() + feed.offset, n);
            given += n;
            feed.offset += n;
            if (feed.offset == front.size()) {
                feed.pieces.pop_front();
                feed.offset = 0;
            }
        }
        if (given == 0) {
            if (feed.ended) return 0;
            given = CURL_READFUNC_PAUSE;
            feed.waiting = true;
        }
        if (!feed.pulling && !feed.ended && feed.pieces.size() < k_pieces_ahead) start_pull = feed.pulling = true;
    }
    if (start_pull) feed.pull();
    return given;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    size_t len = size * count;
    if (!ex.head_published) publish_head(ex);
    Waiter<Result<Piece>> waiter;
    {
        std::lock_guard guard(ex.lock);
        if (ex.finished) return 0;  // given up on: make curl stop
        if (!ex.streamed) {
            ex.whole_body.append(data, len);
            return len;
        }
        if (!ex.piece_waiter) {
            if (ex.buffered >= k_stream_high_water) {
                ex.paused = true;
                return CURL_WRITEFUNC_PAUSE;  // curl keeps this piece and offers it again
            }
            ex.pieces.emplace_back(data, len);
            ex.buffered += len;
            return len;
        }
        waiter = std::move(ex.piece_waiter);
    }
    complete(std::move(waiter), Result<Piece>(std::string(data, len)));
    return len;
}

namespace {

std::optional<Result<Piece>> take_piece_locked(Exchange& ex, bool& resume) {
    if (!ex.pieces.empty()) {
        std::string piece = std::move(ex.pieces.front());
        ex.pieces.pop_front();
        ex.buffered -= piece.size();
        if (ex.paused && ex.buffered < k_stream_high_water) {
            ex.paused = false;
            resume = true;
        }
        return Result<Piece>(std::move(piece));
    }
    if (!ex.finished) return std::nullopt;
    if (ex.failure) return Result<Piece>(fail(*ex.failure));
    return Result<Piece>(Piece());
}

}  // namespace

void CurlStream::take_head() {
    std::lock_guard guard(m_exchange->lock);
    m_status = m_exchange->status;
    // Only a whole answer reads them from the exchange again.
    m_headers = std::move(m_exchange->headers);
}

std::optional<std::string> CurlStream::take_ready_piece() {
    std::optional<Result<Piece>> now;
    bool resume = false;
    {
        std::lock_guard guard(m_exchange->lock);
        if (m_exchange->pieces.empty()) return std::nullopt;
        now = take_piece_locked(*m_exchange, resume);
    }
    if (resume) m_engine->resume(m_exchange);
    return std::move(**now);
}

namespace {

Task<Result<Piece>> at_once(Result<Piece> piece) { co_return piece; }

}  // namespace

// Not a coroutine itself: while no piece is there, only the wait's own frame
// is kept.
Task<Result<Piece>> CurlStream::next() {
    std::optional<Result<Piece>> now;
    bool resume = false;
    {
        std::lock_guard guard(m_exchange->lock);
        now = take_piece_locked(*m_exchange, resume);
    }
    if (resume) m_engine->resume(m_exchange);
    if (now) return at_once(std::move(*now));
    return wait_for<Result<Piece>>(m_engine, m_exchange, &Exchange::piece_waiter, &take_piece_locked, false);
}

// Pulls of an upload's pieces run on the caller's executor; a piece that
// comes while curl waits for it lets the transfer go on.
void feed_from(const std::shared_ptr<Engine>& engine, const std::shared_ptr<Exchange>& ex,
               asio::any_io_executor executor) {
    if (!ex->upload) return;
    ex->upload->executor = std::move(executor);
    // Weak both: the feed lives in the exchange, which the engine holds while
    // it runs.
    ex->upload->wake = [weak_engine = std::weak_ptr<Engine>(engine), weak = std::weak_ptr<Exchange>(ex)] {
        auto strong_engine = weak_engine.lock();
        auto strong = weak.lock();
        if (strong_engine && strong) strong_engine->resume(strong);
    };
}

}  // namespace orvel::http::curl_client
