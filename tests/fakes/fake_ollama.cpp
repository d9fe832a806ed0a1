/*
 * Runs an HTTP server on its own thread and plays a model server that remembers which models are
 * loaded. The constructor registers the routes, binds the port and only then starts the thread;
 * the destructor stops the server and joins the thread. Every request goes through route(), which
 * records it and picks a fixed answer, the version, ps() or generate(). Handlers and test share
 * the state under m_lock.
 */
#include "fakes/fake_ollama.hpp"

#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace orvel::test {
namespace {

using nlohmann::json;

// The model server names a model without a tag by its "latest" tag.
std::string with_tag(std::string name) {
    // "llama3.2" becomes "llama3.2:latest" and so matches an entry of m_known; a name that has a
    // colon is left alone.
    if (name.find(':') == std::string::npos) name += ":latest";
    return name;
}

FakeOllama::Answer error_answer(int status, const std::string& text) {
    return {status, json{{"error", text}}.dump()};
}

}  // namespace

FakeOllama::FakeOllama(unsigned port, std::set<std::string> known) : m_known(std::move(known)) {
    // The lambdas keep `path` as a bare pointer, which holds because it points to a string
    // literal.
    for (const char* path : {"/api/version", "/api/ps"}) {
        m_server.Get(path, [this, path](const httplib::Request& q, httplib::Response& r) { route(path, q, r); });
    }
    m_server.Post("/api/generate",
                  [this](const httplib::Request& q, httplib::Response& r) { route("/api/generate", q, r); });
    // The client under test keeps its connections; stopping waits this long on one.
    m_server.set_keep_alive_timeout(1);
    // Binding comes before the thread starts, so port() is right as soon as the constructor
    // returns, and a failed bind throws while there is no thread to join.
    if (port == 0) {
        int picked = m_server.bind_to_any_port("127.0.0.1");
        if (picked <= 0) throw std::runtime_error("fake Ollama: bind failed");
        m_port = static_cast<unsigned>(picked);
    } else {
        if (!m_server.bind_to_port("127.0.0.1", static_cast<int>(port)))
            throw std::runtime_error("fake Ollama: port " + std::to_string(port) + " is taken");
        m_port = port;
    }
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // stop() only takes effect once the loop runs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The wait is bounded: after five seconds the constructor returns even if the loop is not
    // running yet.
    while (!m_server.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeOllama::~FakeOllama() {
    // stop() makes listen_after_bind() return, which lets join() finish. A std::thread destroyed
    // while still joinable would end the program.
    m_server.stop();
    if (m_thread.joinable()) m_thread.join();
}

std::string FakeOllama::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void FakeOllama::set_answer(const std::string& path, Answer answer) {
    std::lock_guard lock(m_lock);
    m_fixed[path] = std::move(answer);
}

std::vector<FakeOllama::Seen> FakeOllama::seen() const {
    std::lock_guard lock(m_lock);
    return m_seen;
}

int FakeOllama::calls(std::string_view path) const {
    std::lock_guard lock(m_lock);
    int n = 0;
    for (const auto& s : m_seen) n += s.path == path ? 1 : 0;
    return n;
}

std::set<std::string> FakeOllama::loaded() const {
    std::lock_guard lock(m_lock);
    return m_loaded;
}

void FakeOllama::route(const std::string& path, const httplib::Request& request, httplib::Response& response) {
    Answer answer;
    {
        // One lock covers the record and the answer, so a test that sees a generate call in seen()
        // also finds its effect in loaded().
        std::lock_guard lock(m_lock);
        m_seen.push_back({request.method, request.path, request.body});
        // A fixed answer comes first and skips generate(), so such a request is recorded but loads
        // or unloads nothing.
        if (auto fixed = m_fixed.find(path); fixed != m_fixed.end()) {
            answer = fixed->second;
        } else if (path == "/api/version") {
            answer = {200, R"({"version":"0.5.7"})"};
        } else if (path == "/api/ps") {
            answer = ps();
        } else {
            answer = generate(request.body);
        }
    }
    response.status = answer.status;
    response.set_content(answer.body, answer.content_type);
}

// Called with m_lock held.
FakeOllama::Answer FakeOllama::generate(const std::string& body) {
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // gets the 400 below.
    auto doc = json::parse(body, nullptr, false);
    if (!doc.is_object()) return error_answer(400, "invalid request body");
    if (!doc.contains("model") || !doc["model"].is_string() || doc["model"].get<std::string>().empty())
        return error_answer(400, "model is required");
    std::string model = with_tag(doc["model"].get<std::string>());
    // Checked before the set of loaded models changes, so an unknown name never shows up in ps().
    if (!m_known.contains(model)) return error_answer(404, "model '" + model + "' not found");
    // Only the number 0 unloads. A missing keep_alive or a text such as "5m" loads the model, and
    // loading it twice still lists it once.
    bool unload = doc.contains("keep_alive") && doc["keep_alive"] == 0;
    if (unload) {
        m_loaded.erase(model);
    } else {
        m_loaded.insert(model);
    }
    return {200, json{{"model", model}, {"response", ""}, {"done", true}, {"done_reason", unload ? "unload" : "load"}}
                     .dump()};
}

// Called with m_lock held.
FakeOllama::Answer FakeOllama::ps() const {
    // With nothing loaded the answer holds an empty array, not null.
    json models = json::array();
    for (const auto& name : m_loaded) models.push_back({{"name", name}, {"model", name}, {"size_vram", 1024}});
    return {200, json{{"models", models}}.dump()};
}

}  // namespace orvel::test
