#pragma once
// The relay's "/mail" endpoint, faked on 127.0.0.1: it records each request
// and answers as scripted.

#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_upstream.hpp"

namespace orvel::test {

struct MailRequest {
    std::string path;
    std::string secret;        // x-orvel-secret
    std::string content_type;
    std::string body;
};

class FakeMailRelay {
public:
    FakeMailRelay();

    // The relay's base address as the `bridge_url` setting holds it.
    std::string base() const { return m_server.url(""); }

    // How every request is answered (200 "{}" unless set).
    void answer(int status, std::string body, std::string content_type = "application/json");
    std::vector<MailRequest> requests();

private:
    std::mutex m_lock;
    int m_status = 200;
    std::string m_body = "{}";
    std::string m_type = "application/json";
    std::vector<MailRequest> m_requests;
    FakeUpstream m_server;  // last: its handlers use the members above
};

}  // namespace orvel::test
