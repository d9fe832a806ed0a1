/*
 * Takes the browser's redirect at the end of a sign-in and turns it into a code or a failure text.
 * Opening binds loopback acceptors and records their port in a process-wide list; waiting then
 * moves onto the listeners' strand, where a loop accepts one connection, reads its request head,
 * asks a decider and writes back a page. That loop races the overall sign-in limit, and each
 * connection races a shorter one. Listeners must be opened before a wait starts, and a wait closes
 * them when it ends, so each attempt needs a new set.
 */
#include "http/sign_in_callback.hpp"

#include <array>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"

namespace orvel {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
// Errors come back as a value beside the result instead of as exceptions, so every await with this
// token has to look at the error itself or ignore it knowingly.
constexpr auto k_use = asio::as_tuple(asio::use_awaitable);

// After an accept that failed for a reason other than "nothing waiting" (no
// free descriptors, say), a short pause keeps the loop from spinning.
constexpr std::chrono::milliseconds k_accept_failure_pause{100};

CallbackDecision keep_waiting() { return {404, "Not found", CallbackDecision::Outcome::keep_waiting, {}}; }

// The browser page and the caller's failure text are separate because they can differ: a state
// mismatch tells the person to try again, while the caller gets only the bare reason.
CallbackDecision failed(std::string page_text, std::string failure) {
    return {400, std::move(page_text), CallbackDecision::Outcome::failed, std::move(failure)};
}

// The ports that sign-in listeners of this process hold; ports belong to the
// process, so this list does too.
struct ClaimedPorts {
    std::mutex lock;
    // A multiset, so each claim has its own entry: with 1455 claimed twice, one close still leaves
    // a count of 1.
    std::multiset<std::uint16_t> ports;
};

ClaimedPorts& claimed_ports() {
    static ClaimedPorts claimed;
    return claimed;
}

// Accepts bare LF line ends as well as CRLF. The whole text is searched after each read, so a
// blank line split between two reads is still found.
bool head_complete(std::string_view data) {
    return data.find("\r\n\r\n") != std::string_view::npos || data.find("\n\n") != std::string_view::npos;
}

// Each step runs only if the one before it succeeded, so `ec` ends up holding the first failure.
// The close uses its own error code to keep that failure for the caller.
void listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, error_code& ec) {
    acceptor.open(endpoint.protocol(), ec);
    // Our own closed connections of an earlier sign-in may linger in
    // TIME_WAIT on this port; another listener on it still refuses us.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // next_connection polls with a plain accept; on a blocking acceptor that call would hold up
    // the strand until somebody connects.
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
    }
}

// The request's bytes once its head is complete or the peer has finished
// sending; empty when reading failed. Nothing when it runs past the limit.
Task<std::optional<std::string>> read_callback_request(std::shared_ptr<tcp::socket> socket) {
    std::string data;
    std::array<char, 2048> buffer;
    while (data.size() < k_callback_request_limit) {
        // Never reads past the limit: with 8000 bytes held, at most 192 more are taken. A head
        // that completes exactly at 8192 bytes still counts, since it is checked before the loop
        // condition.
        std::size_t room = std::min(buffer.size(), k_callback_request_limit - data.size());
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer.data(), room), k_use);
        data.append(buffer.data(), n);
        if (ec == asio::error::eof) co_return data;
        // A failed read counts as nothing read: the request is "no path".
        if (ec) co_return std::string();
        if (head_complete(data)) co_return data;
    }
    co_return std::nullopt;
}

// Shared between the answering coroutine and serve_connection, so the outcome can be read after
// the race, whichever side won. `decision` stays empty if the time ran out first or the request
// was too long.
struct ConnectionTurn {
    std::shared_ptr<tcp::socket> socket;
    std::optional<CallbackDecision> decision;
};

// Reads, decides and answers one connection. The decision is kept before the
// page goes out, so a slow page write can't undo it.
Task<void> answer_connection(std::shared_ptr<ConnectionTurn> turn, CallbackDecider decide) {
    auto request = co_await read_callback_request(turn->socket);
    if (!request) co_return;
    turn->decision = decide(*request);
    co_await send_callback_page(turn->socket, turn->decision->status, turn->decision->page_text);
}

Task<CallbackDecision> serve_connection(std::shared_ptr<tcp::socket> socket, CallbackDecider decide,
                                        std::shared_ptr<Clock> clock) {
    using namespace asio::experimental::awaitable_operators;
    auto turn = std::make_shared<ConnectionTurn>();
    turn->socket = std::move(socket);
    auto answer = answer_connection(turn, std::move(decide));
    auto limit = clock->wait_ms(k_callback_connection_ms);
    // Neither task starts before this await. Whichever finishes first cancels the other, so the
    // limit covers reading the request and writing the page together.
    co_await (std::move(answer) || std::move(limit));
    error_code ignored;
    turn->socket->close(ignored);
    // A connection that decided nothing must not end the sign-in, so it counts as one for another
    // path.
    co_return turn->decision.value_or(keep_waiting());
}

// The next connection, asking the listeners in turn so that neither starves
// the other; null when none was ready yet (the caller asks again).
Task<std::shared_ptr<tcp::socket>> next_connection(std::shared_ptr<CallbackListeners> listeners) {
    using namespace asio::experimental::awaitable_operators;
    std::size_t count = listeners->v6 ? 2 : 1;
    bool failed_accept = false;
    for (std::size_t i = 0; i < count; ++i) {
        // With two listeners and `next` at 1, the order is v6, then v4. If v4 delivers, `next`
        // becomes 1 again, so v6 is asked first next time.
        std::size_t which = (listeners->next + i) % count;
        tcp::acceptor& acceptor = which == 0 ? listeners->v4 : *listeners->v6;
        auto socket = std::make_shared<tcp::socket>(listeners->strand());
        error_code ec;
        acceptor.accept(*socket, ec);
        if (!ec) {
            listeners->next = (which + 1) % count;
            co_return socket;
        }
        // Nothing waiting is the normal case here. Another error leads to the pause only if no
        // listener delivered a connection in this round.
        if (ec != asio::error::would_block && ec != asio::error::try_again) failed_accept = true;
    }
    if (failed_accept) {
        asio::steady_timer pause(listeners->strand(), k_accept_failure_pause);
        co_await pause.async_wait(k_use);
        co_return nullptr;
    }
    if (listeners->v6) {
        auto v4_ready = listeners->v4.async_wait(tcp::acceptor::wait_read, k_use);
        auto v6_ready = listeners->v6->async_wait(tcp::acceptor::wait_read, k_use);
        // Waits for readiness instead of accepting: a wait takes no connection off the queue, so
        // cancelling the losing one drops nobody. The caller's next round does the accept.
        co_await (std::move(v4_ready) || std::move(v6_ready));
    } else {
        co_await listeners->v4.async_wait(tcp::acceptor::wait_read, k_use);
    }
    co_return nullptr;
}

// Loops past requests that decide nothing, such as a browser asking for /favicon.ico. `decide` is
// copied for each connection because later ones need it again.
Task<Result<std::string>> serve_callbacks(std::shared_ptr<CallbackListeners> listeners, CallbackDecider decide,
                                          std::shared_ptr<Clock> clock) {
    while (true) {
        auto socket = co_await next_connection(listeners);
        if (!socket) continue;
        auto decision = co_await serve_connection(std::move(socket), decide, clock);
        if (decision.outcome == CallbackDecision::Outcome::code) co_return decision.value;
        if (decision.outcome == CallbackDecision::Outcome::failed) co_return fail(decision.value);
    }
}

Task<Result<std::string>> wait_on_strand(std::shared_ptr<CallbackListeners> listeners, CallbackDecider decide,
                                         std::shared_ptr<Clock> clock) {
    using namespace asio::experimental::awaitable_operators;
    auto serve = serve_callbacks(listeners, std::move(decide), clock);
    auto limit = clock->wait_ms(k_sign_in_wait_ms);
    auto outcome = co_await (std::move(serve) || std::move(limit));
    // The race returns only after both sides have finished, so no accept or wait is still using
    // the listeners when they close.
    listeners->close();
    if (outcome.index() == 1) co_return fail("Sign-in timed out. Try again.");
    co_return std::get<0>(std::move(outcome));
}

}  // namespace

// For "GET /auth/callback?code=a HTTP/1.1" the first blank is at 3, and the text from 4 up to the
// next blank is the target. The views point into the local `text`, hence the copy on return.
std::string callback_target(std::string_view request) {
    std::string text = decode_lossy(request);
    std::string_view line = std::string_view(text).substr(0, text.find('\n'));
    auto first = line.find(' ');
    if (first == std::string_view::npos) return {};
    std::string_view rest = line.substr(first + 1);
    return std::string(rest.substr(0, rest.find(' ')));
}

Pkce make_pkce() {
    Pkce pkce;
    pkce.verifier = base64url_encode(random_bytes(32));
    // The hash is taken over the 43 characters of the encoded verifier, not over the 32 random
    // bytes, because the encoded text is what the service hashes to compare.
    pkce.challenge = base64url_encode(sha256(pkce.verifier));
    pkce.state = base64url_encode(random_bytes(16));
    return pkce;
}

CallbackDecision decide_callback(std::string_view request, std::string_view expected_state) {
    std::string path = callback_target(request);
    // The target still carries its query, so only its leading characters are compared with the
    // path.
    if (path.compare(0, k_callback_path.size(), k_callback_path) != 0) return keep_waiting();
    // In "/auth/callback?state=s&code=c" the question mark is at 14 and the query starts at 15.
    // Without one the query is empty, which ends below as a state mismatch.
    auto question = path.find('?');
    auto query = decode_query_lossy(question == std::string::npos ? std::string_view()
                                                                            : std::string_view(path).substr(question + 1));
    if (auto error = query.find("error"); error != query.end()) {
        auto description = query.find("error_description");
        // The description is preferred when present; "error=access_denied" alone gives "Sign-in
        // failed: access_denied".
        std::string text = fmt::format("Sign-in failed: {}",
                                       description != query.end() ? description->second : error->second);
        return failed(text, text);
    }
    auto state = query.find("state");
    // A missing state counts as a mismatch, and the code is looked at only once the state has
    // matched.
    if (state == query.end() || state->second != expected_state)
        return failed("Sign-in state mismatch. Try again from Orvel Desktop.", "Sign-in state mismatch");
    auto code = query.find("code");
    if (code == query.end()) return failed("No code came back. Try again.", "No code returned");
    return {200, "Signed in. You can close this tab and go back to Orvel Desktop.", CallbackDecision::Outcome::code,
            code->second};
}

// The text may come from the redirect's query, as an error description does, so it is escaped
// before it enters the page. The body is built first because the head states its length, in bytes:
// the check mark alone takes three.
std::string callback_page(int status, std::string_view text) {
    std::string_view mark = status == 200 ? "✅" : "⚠️";
    std::string body = fmt::format(
        "<!DOCTYPE html><html><head><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>Orvel Desktop</title></head><body style=\"font-family:system-ui,sans-serif;background:#16181D;"
        "color:#eee;padding:64px 24px;text-align:center;font-size:20px\"><div style=\"font-size:48px\">{}</div>"
        "<h2>{}</h2></body></html>",
        mark, html_escape(text));
    return fmt::format(
        "HTTP/1.1 {} OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, body.size(), body);
}

CallbackListeners::CallbackListeners(asio::any_io_executor ex) : m_strand(asio::make_strand(ex)), v4(m_strand) {}

CallbackListeners::~CallbackListeners() { close(); }

void CallbackListeners::claim_port(std::uint16_t bound) {
    auto& claimed = claimed_ports();
    std::lock_guard lock(claimed.lock);
    // One claim per object: a second insert would leave an entry behind, as close() removes just
    // one.
    if (m_claimed) return;
    port = bound;
    claimed.ports.insert(bound);
    m_claimed = true;
}

// May run more than once, as after a wait and again from the destructor; `m_claimed` makes later
// calls leave the list alone. The acceptors close before the claim is dropped, so the port isn't
// reported free while they still listen.
void CallbackListeners::close() {
    error_code ignored;
    v4.close(ignored);
    if (v6) v6->close(ignored);
    auto& claimed = claimed_ports();
    std::lock_guard lock(claimed.lock);
    if (!m_claimed) return;
    // Erasing by iterator removes one entry; erasing by value would also drop other claims on the
    // same port.
    claimed.ports.erase(claimed.ports.find(port));
    m_claimed = false;
}

bool sign_in_listens_on(std::uint16_t port) {
    auto& claimed = claimed_ports();
    std::lock_guard lock(claimed.lock);
    return claimed.ports.count(port) > 0;
}

Result<std::shared_ptr<CallbackListeners>> open_callback_listeners(asio::any_io_executor ex, std::uint16_t port) {
    auto listeners = std::make_shared<CallbackListeners>(std::move(ex));
    error_code ec;
    listen_on(listeners->v4, tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return fail(ec.message());
    auto bound = listeners->v4.local_endpoint(ec);
    // With port 0 the real number is known only after binding, so it is read back from the
    // acceptor. If that fails, the requested port is recorded.
    listeners->claim_port(ec ? port : bound.port());
    if (port == 0) return listeners;
    tcp::acceptor v6(listeners->strand());
    listen_on(v6, tcp::endpoint(asio::ip::address_v6::loopback(), port), ec);
    // Stored only once it listens, since next_connection takes a filled `v6` as a second listener
    // to poll.
    if (!ec) listeners->v6.emplace(std::move(v6));
    return listeners;
}

Task<Result<std::string>> wait_for_code(std::shared_ptr<CallbackListeners> listeners, std::string expected_state,
                                        std::shared_ptr<Clock> clock) {
    // The state is captured by copy: this overload isn't a coroutine, so its parameters are gone
    // by the time the returned task runs the decider.
    CallbackDecider decide = [expected_state](std::string_view request) {
        return decide_callback(request, expected_state);
    };
    return wait_for_code(std::move(listeners), std::move(decide), std::move(clock));
}

Task<Result<std::string>> wait_for_code(std::shared_ptr<CallbackListeners> listeners, CallbackDecider decide,
                                        std::shared_ptr<Clock> clock) {
    // The strand is copied out before `listeners` is moved into the task, which leaves the pointer
    // here null.
    auto strand = listeners->strand();
    auto waiting = wait_on_strand(std::move(listeners), std::move(decide), std::move(clock));
    co_return co_await asio::co_spawn(strand, std::move(waiting), asio::use_awaitable);
}

Task<void> send_callback_page(std::shared_ptr<tcp::socket> socket, int status, std::string text) {
    // The buffer only points at this string, which lives in the coroutine's frame until the write
    // has finished.
    std::string answer = callback_page(status, text);
    co_await asio::async_write(*socket, asio::buffer(answer), k_use);
    error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
}

}  // namespace orvel
