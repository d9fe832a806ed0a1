// A stand-in for the model server's command-line program: "serve" answers the
// fake HTTP interface at OLLAMA_HOST (127.0.0.1 and a port only) until it is
// ended, or for a minute at most, so a test that loses track of it leaves
// nothing behind for long.
//   FAKE_OLLAMA_DELAY_MS: how long it waits before it listens (a slow start).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fakes/fake_ollama.hpp"

namespace {

constexpr auto k_lifetime = std::chrono::seconds(60);

int usage(const char* why) {
    std::fprintf(stderr, "fake ollama: %s\nusage: ollama serve\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) != "serve") return usage("only \"serve\" is known");
    const char* host = std::getenv("OLLAMA_HOST");
    const std::string loopback = "127.0.0.1:";
    if (host == nullptr || !std::string(host).starts_with(loopback)) return usage("OLLAMA_HOST must be 127.0.0.1:PORT");
    unsigned port = static_cast<unsigned>(std::strtoul(host + loopback.size(), nullptr, 10));
    if (port == 0 || port > 65535) return usage("OLLAMA_HOST has no port");
    if (const char* delay = std::getenv("FAKE_OLLAMA_DELAY_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(delay, nullptr, 10)));
    try {
        orvel::test::FakeOllama server(port);
        std::this_thread::sleep_for(k_lifetime);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake ollama: %s\n", e.what());
        return 1;
    }
    return 0;
}
