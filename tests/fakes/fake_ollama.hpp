#pragma once
// A fake of the local model server's HTTP interface on 127.0.0.1:
// "/api/version", "/api/ps" and "/api/generate". It keeps the models that a
// generate call loads or unloads, answers "/api/ps" with them, and records
// every request. A test may replace the answer of a path with a fixed one.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

namespace orvel::test {

class FakeOllama {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
    };
    struct Seen {
        std::string method, path, body;
    };

    // Listens on `port` of 127.0.0.1, or on one the system picks when it is 0.
    // `known` are the installed models, "name:tag".
    explicit FakeOllama(unsigned port = 0, std::set<std::string> known = {"llama3.2:latest"});
    ~FakeOllama();
    FakeOllama(const FakeOllama&) = delete;
    FakeOllama& operator=(const FakeOllama&) = delete;

    unsigned port() const { return m_port; }
    // "http://127.0.0.1:<port>".
    std::string url() const;

    // From now on `path` answers `answer` whatever it is sent.
    void set_answer(const std::string& path, Answer answer);
    std::vector<Seen> seen() const;
    // How many requests reached `path`.
    int calls(std::string_view path) const;
    // The models loaded now, "name:tag".
    std::set<std::string> loaded() const;

private:
    Answer generate(const std::string& body);
    Answer ps() const;
    void route(const std::string& path, const httplib::Request& request, httplib::Response& response);

    httplib::Server m_server;
    unsigned m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::set<std::string> m_known;
    std::set<std::string> m_loaded;
    std::map<std::string, Answer> m_fixed;
    std::vector<Seen> m_seen;
};

}  // namespace orvel::test
