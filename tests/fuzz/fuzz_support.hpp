#pragma once
// What the fuzz targets share: the input as text, a check that stops the run
// (libFuzzer keeps the input that broke it), the router run to its answer,
// and a secret protector whose key lives in a folder of its own.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/api.hpp"
#include "platform/secrets.hpp"
#include "support/temp_dir.hpp"

namespace orvel::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A broken promise of the code under test: abort, so that libFuzzer reports
// it as a crash and saves the input.
inline void expect(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline const std::string& text_written(const std::string& text) { return text; }
inline const std::string& text_written(const Result<std::string>& text) {
    expect(text.has_value(), "a record that was read can be written");
    return *text;
}

// For a reader of our own files and its writer: whatever `read` takes from
// `text`, `write` turns into text that `read` takes back as an equal record.
// Gives that written text, when `text` was taken.
template <class Read, class Write>
std::optional<std::string> expect_written_reads_back(std::string_view text, const Read& read, const Write& write) {
    auto record = read(text);
    if (!record) return std::nullopt;
    std::string written = text_written(write(*record));
    auto again = read(written);
    expect(again.has_value(), "the written record reads back");
    expect(*again == *record, "the written record reads back unchanged");
    return written;
}

// The router's answer to one request, run to the end on this thread.
inline http::Reply answer(const http::Router& router, http::Request request) {
    static asio::io_context io;
    http::Reply reply;
    std::exception_ptr failure;
    auto done = [&](std::exception_ptr e, http::Reply r) {
        failure = e;
        reply = std::move(r);
    };
    asio::co_spawn(io, router.handle(std::move(request)), done);
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return reply;
}

// The answer when it is a whole response; a streamed one breaks the check.
inline http::Response response_of(http::Reply reply) {
    expect(std::holds_alternative<http::Response>(reply), "the router streamed an answer of its own");
    return std::get<http::Response>(std::move(reply));
}

// A route table's error answer that stops the run: the routes of the targets never throw.
inline http::Response no_error_expected(std::string reason) {
    std::fprintf(stderr, "handler failed: %s\n", reason.c_str());
    std::abort();
}

// What a router of one route made of a request: its answer, and the request
// as the route's handler got it, when the router's checks let it through.
struct Routed {
    http::Response response;
    std::optional<http::Request> handled;
};

inline Task<http::Reply> keep_request(std::optional<http::Request>* kept, http::Request request) {
    *kept = std::move(request);
    co_return http::empty_response(204);
}

// `request` through a router whose one route, at its method and path, reads
// what `options` say.
inline Routed through_route(http::RouteOptions options, http::Request request) {
    std::optional<http::Request> kept;
    auto keep = [&kept](http::Request r) { return keep_request(&kept, std::move(r)); };
    const http::Router router({{request.method, request.path, keep, std::move(options)}}, no_error_expected);
    http::Response response = response_of(answer(router, std::move(request)));
    if (kept) expect(response.status == 204, "the handler's own answer comes back");
    return {std::move(response), std::move(kept)};
}

// The routes' strict decoding of `query`, when it takes it.
inline std::optional<std::map<std::string, std::string>> strict_query(std::string query) {
    http::Request request;
    request.method = "GET";
    request.path = "/query";
    request.query = std::move(query);
    auto routed = through_route(http::k_query, std::move(request));
    if (!routed.handled) return std::nullopt;
    return std::move(routed.handled->query_values);
}

// Protects secrets under a key made in a temporary folder on first use;
// the folder goes when the run ends normally.
inline const platform::SecretProtector& secrets() {
    static test::TempDir dir;
    static platform::SecretProtector protector(dir.path() / "secret.key");
    return protector;
}

}  // namespace orvel::fuzz
