#pragma once
// Google Drive's v3 interface, faked on 127.0.0.1: the file search, a file's
// metadata, the PDF export of Google's own documents and a file's bytes. It
// records every request (path, decoded query, authorization).

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_upstream.hpp"

namespace orvel::test {

class FakeDrive {
public:
    struct File {
        std::string name;
        std::string mime_type;
        std::string content;
        // The body breaks off after half of `content` (no chunked end).
        bool broken = false;
        // The status of the download itself (metadata still answers 200).
        int download_status = 200;
    };
    struct Seen {
        std::string path;
        std::map<std::string, std::string> query;
        std::string authorization;
    };

    FakeDrive();

    // The Drive API's base address, ".../drive/v3".
    std::string base() const { return m_server.url("/drive/v3"); }

    // The body of every search answer.
    void set_search_answer(std::string body);
    void add_file(std::string id, File file);
    // Metadata of an unknown id answers 404 with Google's error object.
    std::vector<Seen> requests();

private:
    std::mutex m_lock;
    std::string m_search = R"({"files":[]})";
    std::map<std::string, File> m_files;
    std::vector<Seen> m_seen;
    FakeUpstream m_server;  // last: its handlers use the members above
};

}  // namespace orvel::test
