#pragma once
// What handlers see of HTTP: plain records for the request and the answer, the
// sink a streamed answer writes to, and the route table. No Beast in here:
// module code never touches a socket.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/headers.hpp"
#include "http/json_quick.hpp"

namespace orvel::http {

// A request body read piece by piece while it arrives, for routes that take
// bodies of any size: nothing of it is held beyond the piece being read, and
// the client is only read from when the handler asks for more, so a slow
// consumer slows the sender down. A body left unread (a refusal before
// reading) ends its connection after the answer.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The length the client announced; none for a chunked body.
    virtual std::optional<std::uint64_t> length() const = 0;
    // The next piece; nothing once the body is complete; an error when it
    // broke off (the client stopped sending, went away or sent a body that
    // can't be read).
    virtual Task<Result<std::optional<std::string>>> next() = 0;
};

// The kinds of caller a route may answer; a route names one or several.
enum class Caller : unsigned {
    anyone = 1u << 0,     // open to anyone who reaches the port
    phone = 1u << 1,      // the access code, from the network, the relay or this PC
    linked_pc = 1u << 2,  // another PC of the person's, by the link code this PC gave it
    agent = 1u << 3,      // a program on this PC: loopback, not relayed, no web page
    extension = 1u << 4,  // the browser extension on this PC, with the access code
    // A phone that is being verified: the access code alone, before it holds
    // the verified-phone token this caller is given.
    pairing_phone = 1u << 5,
};

constexpr Caller operator|(Caller a, Caller b) {
    return static_cast<Caller>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool allows(Caller allowed, Caller kind) {
    return (static_cast<unsigned>(allowed) & static_cast<unsigned>(kind)) != 0;
}

// Who may call a route, and the name its refusals and the activity log give it.
struct Access {
    Caller callers;
    std::string_view label;
    // The 403 answer's text to a caller of a kind the route never answers
    // (a generic one when empty).
    std::string_view refusal = {};
};

// Who a request came from, once the route's access check let it in.
struct CallerSeen {
    Caller kind = Caller::anyone;
    // The phone's device id (may be empty), the linked PC's PC id.
    std::string id;
};

struct Request {
    std::string method;  // upper case as sent: "GET", "POST", …
    std::string path;    // as sent, without the query; never percent-decoded
    std::string query;   // as sent, without the "?"
    // Decoded query values, last one winning; filled for routes that read the query.
    std::map<std::string, std::string> query_values;
    // Values of `{name}` and `{*name}` segments of the matched route.
    std::map<std::string, std::string> params;
    Headers headers;
    std::string body;
    // For routes that stream their body: the body, read as it arrives.
    std::shared_ptr<BodyStream> body_stream;
    // The parsed body, for routes that take a JSON body.
    nlohmann::json json;
    // Whether `json` holds only what the route's `json_skim` keeps of it.
    bool json_skimmed = false;
    std::string peer_address;  // IP address of the TCP peer, without the port
    std::uint16_t peer_port = 0;
    // The port the request arrived on (the server's own).
    std::uint16_t local_port = 0;
    // Set by the router from the route's access check before the handler runs.
    CallerSeen caller;
};

// The decoded query value of `key`, or "" when the query doesn't have it.
inline std::string query_text(const Request& request, const std::string& key) {
    auto found = request.query_values.find(key);
    return found == request.query_values.end() ? std::string() : found->second;
}

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
};

// Where a streamed answer writes its pieces. The server sends each piece as
// one chunk as soon as it is written.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    // Sends `piece` at once. False when the client has gone away; the piece is dropped.
    virtual Task<bool> write(std::string piece) = 0;
    // True once the client has gone away.
    virtual bool client_gone() const = 0;
    // Runs `fn` once when the client goes away (at once if it already has), so a
    // producer that waits on something that can't be cancelled (a child process)
    // can stop it. Runs on the connection's executor.
    virtual void on_client_gone(std::function<void()> fn) = 0;
};

// Writes the pieces of a streamed answer. When the client goes away, the
// operation the producer awaits is cancelled (it throws operation_aborted),
// so producers keep their clean-up in destructors.
using Producer = std::function<Task<void>(std::shared_ptr<StreamSink>)>;

// Thrown by a producer to cut its stream short without it counting as a
// failure of ours (the upstream it relays broke off): the connection is cut
// and nothing is logged.
class StreamCut : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Streamed {
    int status = 200;
    Headers headers;
    Producer producer;
    // The first piece of the body, when the producer had it at hand: it goes
    // out with the head in one write (which wakes the client once instead of
    // twice) before the producer runs, and the producer goes on from the
    // piece after it. Sent only with a producer.
    std::string first_piece;
    // The body's length, when it is known before the first piece: sent as
    // Content-Length instead of chunks. A producer that writes less ends the
    // connection, so the client never takes a short body for the whole one;
    // what it writes beyond the length is not sent.
    std::optional<std::uint64_t> length;
};

using Reply = std::variant<Response, Streamed>;
using Handler = std::function<Task<Reply>(Request)>;

// Plain-text and JSON answers.
Response text_response(int status, std::string text);
// `value` goes out with its keys sorted; invalid UTF-8 in it is replaced.
Response json_response(int status, const nlohmann::json& value);
// An answer made of the status alone, with an empty body.
Response empty_response(int status);

// One JSON document read as the JSON body reader reads it (nesting limited,
// though not the number of values); the failure is the parser's message. For
// JSON from upstream servers.
Result<nlohmann::json> parse_json_text(std::string_view text);

// What a route reads from the request before its handler runs.
enum class BodyUse {
    none,   // the handler doesn't read the body
    bytes,  // the whole raw body
    json,   // one JSON value, checked before the handler runs
    // Read by the handler piece by piece through `Request::body_stream`, of
    // any length: neither the body limit nor the body budget applies, so the
    // handler bounds what it accepts.
    stream,
};

struct RouteOptions {
    BodyUse body = BodyUse::none;
    // The handler reads the query as a map of keys to texts.
    bool query = false;
    // For a JSON body that must fit a fixed record: the reason it doesn't fit, if it doesn't.
    std::function<std::optional<std::string>(const nlohmann::json&)> json_shape;
    // For a JSON body, the values and keys a caller the access check let in
    // may send (see `k_json_item_limit`); others get `k_json_item_limit`.
    std::size_t json_items = 100'000;
    // For a JSON body whose handler reads one item of a long array (and has
    // the whole text in `Request::body`): the document it gets may keep only
    // that item of the array. The whole body is checked all the same.
    std::optional<JsonSkim> json_skim;
};

inline const RouteOptions k_json_body{BodyUse::json};
inline const RouteOptions k_body_bytes{BodyUse::bytes};
inline const RouteOptions k_query{BodyUse::none, true};
inline const RouteOptions k_streamed_body{BodyUse::stream};

struct Route {
    std::string method;  // "GET", "POST", … or "*" for every method
    // Matched byte for byte. A segment "{name}" takes one segment; a last
    // segment "{*name}" takes the non-empty rest of the path, slashes included.
    std::string path;
    Handler handler;
    RouteOptions options = {};
    // Who may call it. A router built with an access check refuses to start
    // with a route that has none.
    std::optional<Access> access = std::nullopt;
};

// The largest request body read whole.
inline constexpr std::size_t k_body_limit = 64 * 1024 * 1024;
// Deeper JSON than this is refused: the parser copes, but writing such a
// value out again would recurse once per level.
inline constexpr std::size_t k_json_depth_limit = 128;
// Values and keys in one JSON request body from a caller that showed nothing
// (the routes open to anyone), and in a JSON-RPC message of an agent on this
// PC. A parsed item takes 64 to 96 bytes, so a body of tiny values
// (`[{},{},…]`, three bytes each) would otherwise grow twentyfold in memory;
// with the limit a tree stays within its body's size and some 10 MB.
inline constexpr std::size_t k_json_item_limit = 100'000;
// The same for a route whose let-in callers send long JSON: a phone's chat
// sent to be kept holds 100,000 messages of a dozen values each (some 1.3
// million), pictures and steps more; the tree of a body at this limit takes
// some 250 MB. Other routes keep `k_json_item_limit` for everyone.
inline constexpr std::size_t k_json_item_limit_long = 3'000'000;

// The values and keys a JSON body of a route with `options` from `caller` may hold.
inline std::size_t json_item_limit(const RouteOptions& options, Caller caller) {
    return caller == Caller::anyone ? k_json_item_limit : options.json_items;
}

// One JSON document of at most `item_limit` values and keys, nested at most
// `k_json_depth_limit` deep, as the JSON body reader reads it; the failure
// says which limit it passed, or is the parser's message.
Result<nlohmann::json> parse_json_within(std::string_view text, std::size_t item_limit);

// Joins paths to handlers and gives the answers that come before or instead
// of a handler: 404, 405, HEAD, body and query refusals, a thrown handler, and
// a handler's answer with a header field that can't be sent as it is.
class Router {
public:
    // Turns the reason of a handler's escaped exception into the answer.
    using ErrorAnswer = std::function<Response(std::string reason)>;
    // Lets a request in (who sent it) or gives the refusal to send, by the
    // route's access. Needs the head alone: runs before the body is read.
    using AccessCheck = std::function<Task<std::variant<CallerSeen, Response>>(const Request&, const Access&)>;
    // The answer to a body past its caller's limits: its length (413), or
    // for JSON its values or nesting (400). Plain text when none is given.
    using LimitAnswer = std::function<Response(int status, std::string text)>;

    // Without an access check the routes' access is not looked at (tests of
    // the router's other answers); with one, every route must name its access.
    Router(std::vector<Route> routes, ErrorAnswer on_error, AccessCheck access_check = nullptr,
           LimitAnswer limit_answer = nullptr);

    // What the head of a request decides, before any of its body is read:
    // the route that takes it, with `Request::params` and `Request::caller`
    // filled in, or the answer it gets instead (404, 405, the access check's
    // refusal).
    struct Admission {
        const Route* route = nullptr;
        std::optional<Response> refusal;
    };
    Task<Admission> admit(Request& request) const;

    // Answers a request `admit` let in, once its body is read.
    // `body_limit_passed` is the limit, in bytes, of a body the server
    // stopped reading because it was longer; the request then carries no body.
    Task<Reply> respond(const Route& route, Request request,
                        std::optional<std::size_t> body_limit_passed = std::nullopt) const;

    // Both steps at once, for a request that arrives whole.
    Task<Reply> handle(Request request, std::optional<std::size_t> body_limit_passed = std::nullopt) const;

    // For a handler's streamed answer that failed after its head was sent:
    // lets the owner record the failure; the answer itself is dropped.
    void report_stream_failure(std::string reason) const;

private:
    struct Match;
    std::optional<Match> find(const Request& request) const;

    std::vector<Route> m_routes;
    // The routes by path, read once here rather than for every request:
    // those that only match their own path, and those with "{...}" parts
    // split at their slashes. Both hold indexes into m_routes, in its order.
    struct Patterned {
        std::size_t index = 0;
        std::string prefix;  // the path up to its first "{", which a match starts with
        std::vector<std::string> segments;
    };
    std::unordered_map<std::string, std::vector<std::size_t>> m_exact;
    std::vector<Patterned> m_patterned;
    ErrorAnswer m_on_error;
    AccessCheck m_access_check;
    LimitAnswer m_limit_answer;
};

}  // namespace orvel::http
