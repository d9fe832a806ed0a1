#pragma once
// A local AI tool's HTTP interface, faked on 127.0.0.1 for the media proxy:
//   any method on "/echo…": a JSON description of the request it got
//   (header names in lower case);
//   GET "/stream?pieces=N": N pieces of text/event-stream, a little apart;
//   GET "/status/{n}": status n with the body "tool says n";
//   GET "/break": half a promised body, then the connection drops.
// Every answer also carries headers that must not reach the phone.

#include <atomic>
#include <mutex>
#include <string>

#include "fakes/fake_upstream.hpp"

namespace orvel::test {

class FakeMediaTool {
public:
    FakeMediaTool();

    unsigned port() const { return m_server.port(); }
    // Requests answered so far.
    int requests() const { return m_requests.load(); }

private:
    std::atomic<int> m_requests{0};
    FakeUpstream m_server;  // last: its handlers use the members above
};

}  // namespace orvel::test
