#pragma once
// The one HTTP client of the program, for every outgoing request. It is built
// once and shared; transfers run on the event loop of whoever awaits them, so
// a thousand open streams cost no thread each. A plain http request straight
// to an address, with its body in memory, goes out on a light path of our own
// (plain_client.hpp); everything else (https, proxies, bodies from a source)
// goes through libcurl (curl_engine.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/headers.hpp"
#include "http/own_connections.hpp"
#include "http/proxy.hpp"

namespace orvel::http {

// A request body handed to the client piece by piece, for bodies too large to
// hold: the client asks for the next piece only when it has sent the one
// before, so a slow connection slows the reading down.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The body's length, sent as Content-Length; none sends it chunked.
    virtual std::optional<std::uint64_t> length() const = 0;
    // The next piece; nothing at the end; an error abandons the request
    // (its waiter gets a failure).
    virtual Task<Result<std::optional<std::string>>> next() = 0;
};

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    // "Accept: */*" is added unless set here; nothing else is added for the
    // caller (no User-Agent, no Accept-Encoding, no Content-Type).
    Headers headers;
    std::string body;
    // Pulled in pieces in place of `body` when set; only for `send` and
    // `open`, whose executor runs the pulls.
    std::shared_ptr<BodySource> body_source;
    // Limit for the whole exchange, body included; none when empty.
    std::optional<std::chrono::milliseconds> timeout;
    // Refuses plain http, for the request and every redirect it follows.
    bool https_only = false;
    // Off: a 3xx is the answer, Location and all. A caller that talks to a
    // party it can't trust (a local tool, a PC on the network) turns it off,
    // or that party could send the request on to any address this PC
    // reaches, its own API on loopback included.
    bool follow_redirects = true;
};

// Marks `request`, which carries a secret, as https only, and refuses at once
// an address that isn't https: unless `allow_plain_http` (test builds, which
// talk to fakes on loopback).
Result<void> keep_on_https(ClientRequest& request, bool allow_plain_http);

struct ClientResponse {
    int status = 0;
    Headers headers;  // of the final answer, after any redirects followed
    std::string body;
};

// An answer whose status and headers have arrived and whose body is read piece
// by piece. While the reader takes no pieces the transfer pauses; destroying
// the stream stops the transfer and closes its connection.
class ResponseStream {
public:
    virtual ~ResponseStream() = default;
    virtual int status() const = 0;
    virtual const Headers& headers() const = 0;
    // The next piece as it came from the network; nothing once the body is
    // complete; an error when the transfer failed.
    virtual Task<Result<std::optional<std::string>>> next() = 0;
    // The piece that next() would hand over without waiting, taken now;
    // nothing when next() would wait (or would only tell the end).
    virtual std::optional<std::string> take_ready_piece() { return std::nullopt; }
    // Gives the transfer up now and closes its connection: a next() that
    // waits, and every later one, fails with `reason`. Call it on the
    // executor that reads the stream.
    virtual void stop(std::string reason) = 0;
};

// Requests still in flight when the client is destroyed fail with "http
// client closed"; their coroutines resume on their executors, so destroy the
// client while the io_context that runs them still exists.
class Client {
public:
    virtual ~Client() = default;
    // The whole exchange; the body is collected in memory.
    virtual Task<Result<ClientResponse>> send(ClientRequest request) = 0;
    // Completes once the status and headers have arrived.
    virtual Task<Result<std::unique_ptr<ResponseStream>>> open(ClientRequest request) = 0;
    // For callers on plain threads; never call it on an io_context thread.
    virtual Result<ClientResponse> send_blocking(ClientRequest request) = 0;
    // Loads what the transfers run on, unless that happened already, so that
    // the first request finds it ready: a blocking call, for the blocking pool
    // soon after start. The reason when it can't be loaded; every request
    // then fails with it.
    virtual Result<void> load() { return {}; }
};

struct ClientOptions {
    // Time for the connection to come up (TCP, proxy tunnel, TLS). Tests
    // shorten it; the program keeps the default.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
    // How long an answer may keep a request without a time limit of its own
    // waiting: for its head, counted from the end of the request, and between
    // one piece of its body and the next (or for the other end to take more
    // of the request). As long as a local model server may take to load a
    // model before its first byte; a stream quiet for longer has stalled. A
    // reader that takes no pieces is not waiting. Kept on the light path;
    // tests shorten it.
    std::chrono::milliseconds quiet_limit = std::chrono::minutes(10);
    // The most of an answer's body that send() collects, as much as our own
    // server takes in a request; longer ones are read with open().
    std::size_t collected_body_limit = 64 * 1024 * 1024;
    // Off: plain http straight to an address goes through libcurl too, so
    // that the tests hold both ways to the same promises.
    bool light_path = true;
    // Where the proxy variables are read, once, when the client is built.
    EnvLookup environment = process_environment();
    // Where the local end of each connection to a loopback address is
    // registered while it is open (the program's own server leaves those out
    // of its per-address share); none registers nothing.
    std::shared_ptr<OwnConnections> own_connections;
    // The library the transfers run on, by the name the system's loader knows
    // it; tests name one that is missing.
    std::string library = "curl";
};

// The shared client. Building it loads nothing: the library its transfers
// run on is opened by load() or by the first request.
std::shared_ptr<Client> build_http_client(ClientOptions options = {});

}  // namespace orvel::http
