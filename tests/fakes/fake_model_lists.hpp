#pragma once
// The three model lists a model refresh reads, served on 127.0.0.1 by one
// fake: the ChatGPT backend's Codex models ("/backend-api/codex/models"), the
// OpenAI API's "/v1/models" and Ollama's "/api/tags". Each path answers what
// a test set last, optionally after a pause; every request is recorded.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_upstream.hpp"

namespace orvel::test {

inline constexpr const char* k_codex_models_route = "/backend-api/codex/models";
inline constexpr const char* k_openai_models_route = "/v1/models";
inline constexpr const char* k_ollama_tags_route = "/api/tags";

class FakeModelLists {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        // Waited before the answer goes out.
        std::chrono::milliseconds pause{0};
    };
    struct Seen {
        std::string path;   // without the query
        std::string query;  // "a=b&c=d" as sent
        std::map<std::string, std::string> headers;  // names in lower case
    };

    // Starts with lists of a few models on each path.
    FakeModelLists();

    // "http://127.0.0.1:<port>": the base of all three services.
    std::string base() const { return m_server.url(""); }

    void set(const std::string& route, Answer answer);
    // Answers 200 with `list` as the JSON body.
    void set_list(const std::string& route, const nlohmann::json& list);

    std::vector<Seen> seen();
    // The paths asked so far, in order.
    std::vector<std::string> paths();
    // The most requests that were being answered at one time.
    int most_at_once();

private:
    Answer answer_for(const httplib::Request& request);

    std::mutex m_lock;
    std::map<std::string, Answer> m_answers;
    std::vector<Seen> m_seen;
    int m_now = 0;
    int m_most = 0;
    FakeUpstream m_server;
};

// Bodies as the three services write them.
nlohmann::json codex_models(const nlohmann::json& models);
nlohmann::json openai_models(const std::vector<std::string>& ids);
nlohmann::json ollama_tags(const std::vector<std::string>& names);

}  // namespace orvel::test
