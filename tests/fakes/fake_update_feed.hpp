#pragma once
// The maker's download feed for self-update, faked on 127.0.0.1: the feed
// document at "/downloads/desktop.json" lists a version and the address of
// its executable, which the fake serves too.

#include <mutex>
#include <string>

#include "fakes/fake_upstream.hpp"

namespace orvel::test {

class FakeUpdateFeed {
public:
    // Lists `version`, served as "/files/Orvel-Desktop-{version}.exe" with `bytes`.
    FakeUpdateFeed(std::string version, std::string bytes);

    std::string feed_url() const { return m_server.url("/downloads/desktop.json"); }
    std::string file_url() const;
    // An address on the fake that answers 404.
    std::string missing_url() const { return m_server.url("/files/gone.exe"); }

    // The feed answers `status` with `body` from now on.
    void answer_feed(int status, std::string body);

private:
    std::string m_version;
    std::string m_bytes;
    std::mutex m_lock;
    int m_feed_status = 200;
    std::string m_feed_body;  // empty: the document listing the version
    FakeUpstream m_server;    // last: its handlers use the members above
};

}  // namespace orvel::test
