#pragma once
// The light path of the shared HTTP client: a request over plain http
// straight to an address (no proxy, the body in memory) goes out on a
// connection of our own on the caller's event loop, with none of libcurl's
// per-transfer state. A local model server's stream is the common case, and
// thousands of them stay open at once. Everything else (https, proxies,
// bodies pulled from a source) stays with libcurl, and so does a redirect to
// follow: the light path hands it over. Private to the client's sources.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/client.hpp"
#include "http/loop_registry.hpp"

namespace orvel::http::plain {

// Refuses a request whose method or headers would change what is sent
// (another request smuggled in a value, a method with a blank).
Result<void> check_request(const ClientRequest& request);

// How many redirects one request may follow in all.
inline constexpr int k_max_redirects = 10;

// A redirect that the light path met and that libcurl follows from here,
// with the number already followed counted against the limit.
struct HandOver {
    ClientRequest request;
    int redirects_used = 0;
};

template <class T>
using Outcome = std::variant<T, HandOver>;

// Where a request on the light path goes, read from its address.
struct Target;

struct Settings {
    std::chrono::milliseconds connect_timeout;
    std::shared_ptr<OwnConnections> own;
    // How long any one wait for the other end may last (see ClientOptions).
    std::chrono::milliseconds quiet_limit;
    // The most of an answer's body that send() collects.
    std::size_t collected_body_limit;
};

class Loop;

class PlainClient {
public:
    explicit PlainClient(Settings settings);
    ~PlainClient();
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    // Where `request` goes when it can take the light path; nothing when it
    // needs libcurl. `proxied` is our own decision for its address.
    static std::shared_ptr<const Target> route(const ClientRequest& request, bool proxied);

    // As Client::send and Client::open, for a request that route() took.
    Task<Result<Outcome<ClientResponse>>> send(ClientRequest request, std::shared_ptr<const Target> target);
    Task<Result<Outcome<std::unique_ptr<ResponseStream>>>> open(ClientRequest request,
                                                                std::shared_ptr<const Target> target);

    // Fails what is in flight with "http client closed".
    void close();

private:
    std::shared_ptr<Loop> loop_for(const asio::any_io_executor& ex);

    Settings m_settings;
    PerLoop<Loop> m_loops;
};

}  // namespace orvel::http::plain
