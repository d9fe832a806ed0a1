#pragma once
// A local AI tool's HTTP interface, faked on 127.0.0.1 for the media proxy:
//   any method on "/echo…": a JSON description of the request it got
//   (header names in lower case);
//   GET "/stream?pieces=N": N pieces of text/event-stream, a little apart;
//   GET "/status/{n}": status n with the body "tool says n" (none for 204
//   and 304);
//   GET or POST "/moved/{n}?to=…": status n, `to` as its Location and the
//   body "tool says moved";
//   GET "/break": half a promised body, then the connection drops;
//   POST "/take": an upload read piece by piece as it arrives, each byte
//   checked against `upload_byte`, answered {"first_wrong", "size"}
//   (first_wrong -1 when all were right).
// Every answer also carries headers that must not reach the phone.
// Beside it, two tools that take the first MiB of a body and then give up on
// the rest: on `dropping_port` one that closes the connection without an
// answer, on `refusing_port` one that answers 413 "too large".

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "fakes/fake_upstream.hpp"

namespace orvel::test {

// The byte at `offset` of an upload: a piece sent twice, left out or out of
// its place puts wrong bytes at some offset.
char upload_byte(std::uint64_t offset);

class FakeMediaTool {
public:
    FakeMediaTool();

    unsigned port() const { return m_server.port(); }
    // Requests answered so far.
    int requests() const { return m_requests.load(); }
    // Bytes of the latest upload to "/take" received so far.
    std::uint64_t upload_bytes() const { return m_upload_bytes.load(); }
    // Uploads to "/take" whose connection ended before the body did.
    int uploads_cut() const { return m_uploads_cut.load(); }
    unsigned dropping_port() const { return m_dropping.port(); }
    unsigned refusing_port() const { return m_refusing.port(); }

private:
    void take(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);

    std::atomic<int> m_requests{0};
    std::atomic<std::uint64_t> m_upload_bytes{0};
    std::atomic<int> m_uploads_cut{0};
    ScriptedUpstream m_dropping;
    ScriptedUpstream m_refusing;
    FakeUpstream m_server;  // last: its handlers use the members above
};

}  // namespace orvel::test
