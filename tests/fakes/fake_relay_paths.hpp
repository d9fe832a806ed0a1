#pragma once
// The relay's HTTP paths, faked on 127.0.0.1: the account paths
// ("/account/signin", "/account/pc") and a PC reached through the relay
// ("/p/{id}/v1/…"). It records each request and answers as scripted per path.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_upstream.hpp"

namespace orvel::test {

struct RelayCall {
    std::string method;
    std::string path;
    std::string authorization;
    std::string content_type;
    std::string body;
};

class FakeRelayPaths {
public:
    FakeRelayPaths();

    // The relay's base address as the `bridge_url` setting holds it.
    std::string base() const { return m_server.url(""); }

    // How requests to `path` are answered (404 with an empty body unless set).
    void answer(const std::string& path, int status, std::string body);
    std::vector<RelayCall> calls();

private:
    struct Answer {
        int status = 404;
        std::string body;
    };
    void serve(const httplib::Request& req, httplib::Response& res);

    std::mutex m_lock;
    std::map<std::string, Answer> m_answers;
    std::vector<RelayCall> m_calls;
    FakeUpstream m_server;  // last: its handlers use the members above
};

}  // namespace orvel::test
