#pragma once
// What a browser sign-in on this PC shares (the ChatGPT and the Google Drive
// ones): its PKCE secrets, and the redirect listener on the loopback address:
// not an HTTP server, but a small listener that reads one request per
// connection, answers it with a page and closes, one connection after
// another, until a request decides the sign-in or the wait runs out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"

namespace orvel {

// The port the sign-in service redirects to (registered with the client).
inline constexpr std::uint16_t k_callback_port = 1455;
inline constexpr std::string_view k_callback_path = "/auth/callback";
// The most of one request that is read; a longer one is closed unanswered.
inline constexpr std::size_t k_callback_request_limit = 8192;
// A connection whose request hasn't come within this is closed unanswered,
// so a stalled browser tab can't hold the sign-in for the whole wait.
inline constexpr std::int64_t k_callback_connection_ms = 10'000;
// How long the person has to finish the sign-in in the browser.
inline constexpr std::int64_t k_sign_in_wait_ms = 300'000;

// The per-attempt secrets, each fresh from the system's random source.
struct Pkce {
    std::string verifier;   // 32 random bytes, unpadded Base64url
    std::string challenge;  // SHA-256 of the verifier, unpadded Base64url ("S256")
    std::string state;      // 16 random bytes, unpadded Base64url
};

Pkce make_pkce();

// Opens an address in the person's browser.
using OpenBrowser = std::function<Result<void>(const std::string& url)>;

// What one request to the listener decides.
struct CallbackDecision {
    enum class Outcome {
        keep_waiting,  // another path: the wait goes on
        code,          // the sign-in goes on with `value`, the code
        failed,        // the sign-in ends with `value`, its failure text
    };
    int status = 404;
    std::string page_text;
    Outcome outcome = Outcome::keep_waiting;
    std::string value;
};

// Decides one request from the bytes that came (invalid UTF-8 is replaced)
// and the state this sign-in attempt sent.
CallbackDecision decide_callback(std::string_view request, std::string_view expected_state);

// How one sign-in decides a request from the bytes that came.
using CallbackDecider = std::function<CallbackDecision(std::string_view request)>;

// The request target: the second blank-separated field of the first line
// (invalid UTF-8 replaced); empty when there is none.
std::string callback_target(std::string_view request);

// The whole answer: the head (reason "OK" whatever the status) and the small
// page with `text` escaped for HTML.
std::string callback_page(int status, std::string_view text);

// The listeners of one sign-in attempt; both close when it is destroyed.
class CallbackListeners {
    // First: the listeners are made on it.
    asio::strand<asio::any_io_executor> m_strand;

public:
    using tcp = asio::ip::tcp;

    explicit CallbackListeners(asio::any_io_executor ex);
    ~CallbackListeners();
    CallbackListeners(const CallbackListeners&) = delete;
    CallbackListeners& operator=(const CallbackListeners&) = delete;

    // Everything the listeners do runs on this strand.
    const asio::strand<asio::any_io_executor>& strand() const { return m_strand; }
    void close();

    tcp::acceptor v4;
    std::optional<tcp::acceptor> v6;  // [::1], when the system has it
    std::size_t next = 0;             // which listener is asked first, in turn
    std::uint16_t port = 0;           // the port bound, once open

    // Counts the port as a sign-in's until close().
    void claim_port(std::uint16_t bound);

private:
    bool m_claimed = false;
};

// Listens on 127.0.0.1 (required; the failure is the system's text) and on
// [::1] (dropped when it fails) at `port`. Port 0 lets the system pick one,
// on 127.0.0.1 only: [::1] would get another.
Result<std::shared_ptr<CallbackListeners>> open_callback_listeners(asio::any_io_executor ex, std::uint16_t port);

// True while a sign-in of this process listens on `port`: what a sign-in
// listener receives is trusted as the browser's redirect, so nothing of ours
// may forward requests there.
bool sign_in_listens_on(std::uint16_t port);

// Serves connections one at a time until a request decides the sign-in, or
// `k_sign_in_wait_ms` of `clock` have passed ("Sign-in timed out. Try
// again."); closes the listeners either way. Gives the code or the failure text.
Task<Result<std::string>> wait_for_code(std::shared_ptr<CallbackListeners> listeners, std::string expected_state,
                                        std::shared_ptr<Clock> clock);
// The same with a sign-in's own way of deciding.
Task<Result<std::string>> wait_for_code(std::shared_ptr<CallbackListeners> listeners, CallbackDecider decide,
                                        std::shared_ptr<Clock> clock);

// Writes one answer to `socket` and closes it; a failed write is ignored.
Task<void> send_callback_page(std::shared_ptr<asio::ip::tcp::socket> socket, int status, std::string text);

}  // namespace orvel
