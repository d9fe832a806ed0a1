#pragma once
// A geocoder (the Nominatim search) and a router (the OSRM route service),
// faked together on 127.0.0.1. Both record the raw request targets and user
// agents they got.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_upstream.hpp"

namespace orvel::test {

class FakeMaps {
public:
    struct Seen {
        std::string target;  // path and query as sent, not decoded
        std::string user_agent;
    };

    FakeMaps();

    std::string base() const { return m_server.url(""); }
    // The search answer for the place text `q` (decoded); "[]" for others.
    void set_place(std::string q, std::string body);
    // The body of every route answer.
    void set_route(std::string body);
    std::vector<Seen> requests();

private:
    std::mutex m_lock;
    std::map<std::string, std::string> m_places;
    std::string m_route = R"({"code":"Ok","routes":[]})";
    std::vector<Seen> m_seen;
    FakeUpstream m_server;  // last: its handlers use the members above
};

}  // namespace orvel::test
