/*
 * Serves three model lists from one table of answers keyed by path. The constructor fills in a
 * default list for each path, and set() or set_list() replaces it. A request passes through
 * answer_for(), which records it and takes a copy of the answer, then waits out the pause without
 * the lock, so several requests can overlap. m_now rises in answer_for() and falls in the handler,
 * and the two must stay paired for most_at_once() to be right.
 */
#include "fakes/fake_model_lists.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

namespace orvel::test {

using nlohmann::json;

json codex_models(const json& models) { return {{"models", models}}; }

json openai_models(const std::vector<std::string>& ids) {
    // Starts as an array, so no ids give "data": [] and not null.
    json data = json::array();
    for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "system"}});
    return {{"data", data}, {"object", "list"}};
}

json ollama_tags(const std::vector<std::string>& names) {
    json models = json::array();
    for (const auto& name : names) models.push_back({{"model", name}, {"name", name}, {"size", 1}});
    return {{"models", models}};
}

FakeModelLists::FakeModelLists()
    : m_server([this](httplib::Server& server) {
          for (const char* route : {k_codex_models_route, k_openai_models_route, k_ollama_tags_route}) {
              server.Get(route, [this](const httplib::Request& request, httplib::Response& response) {
                  Answer answer = answer_for(request);
                  // Sleeping under m_lock would make requests wait for one another, and
                  // most_at_once() could never exceed 1.
                  if (answer.pause.count() > 0) std::this_thread::sleep_for(answer.pause);
                  {
                      std::lock_guard guard(m_lock);
                      --m_now;
                  }
                  response.status = answer.status;
                  response.set_content(answer.body, answer.content_type);
              });
          }
      }) {
    set_list(k_codex_models_route, codex_models(json::array({{{"slug", "gpt-5"}, {"visibility", "list"}}})));
    set_list(k_openai_models_route, openai_models({"gpt-4o"}));
    set_list(k_ollama_tags_route, ollama_tags({"llama3.2:latest"}));
}

void FakeModelLists::set(const std::string& route, Answer answer) {
    std::lock_guard guard(m_lock);
    m_answers[route] = std::move(answer);
}

void FakeModelLists::set_list(const std::string& route, const json& list) {
    Answer answer;
    answer.body = list.dump();
    set(route, std::move(answer));
}

FakeModelLists::Answer FakeModelLists::answer_for(const httplib::Request& request) {
    Seen seen;
    seen.path = request.path;
    // Cut from the raw target, so escapes stay as sent: "/v1/models?a=b%20c" gives "a=b%20c".
    // Without a '?' the query stays empty.
    auto at = request.target.find('?');
    if (at != std::string::npos) seen.query = request.target.substr(at + 1);
    for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        seen.headers[lower] = value;
    }
    std::lock_guard guard(m_lock);
    m_seen.push_back(std::move(seen));
    // Two requests that are both in their pause bring m_now to 2. m_most keeps that 2 after both
    // have finished.
    m_most = std::max(m_most, ++m_now);
    return m_answers[request.path];
}

std::vector<FakeModelLists::Seen> FakeModelLists::seen() {
    std::lock_guard guard(m_lock);
    return m_seen;
}

std::vector<std::string> FakeModelLists::paths() {
    std::vector<std::string> all;
    // seen() takes m_lock, which is not recursive, so this method must not hold it.
    for (const auto& s : seen()) all.push_back(s.path);
    return all;
}

int FakeModelLists::most_at_once() {
    std::lock_guard guard(m_lock);
    return m_most;
}

}  // namespace orvel::test
