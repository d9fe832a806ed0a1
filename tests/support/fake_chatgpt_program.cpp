// The fake ChatGPT backend as a program of its own, for the end-to-end tests:
// prints its base address, answers every Codex request with a short streamed
// answer holding a picture, and writes each request it got (head and body)
// to the file named by its argument. Runs until it is killed.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "core/encoding.hpp"
#include "fakes/fake_chatgpt.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: orvel_fake_chatgpt REQUEST_LOG\n";
        return 2;
    }
    using namespace orvel::test;
    CodexScript script;
    script.pieces = {codex_text("Hello"), codex_text(" from"), codex_text(" the fake"),
                     codex_picture(orvel::base64_encode("fake picture bytes")), codex_completed()};
    FakeCodexBackend backend(script);
    std::cout << backend.base() << std::endl;
    std::size_t written = 0;
    // Bounded by the test that starts it: it is killed at the test's end.
    while (true) {
        auto seen = backend.requests();
        if (seen.size() != written) {
            // Written beside it and renamed, so a test that reads it meanwhile
            // sees the last whole version, never a half-written one.
            const std::string part = std::string(argv[1]) + ".part";
            {
                std::ofstream log(part, std::ios::trunc);
                for (const auto& request : seen) log << request.head << request.body << "\n----\n";
            }
            std::filesystem::rename(part, argv[1]);
            written = seen.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
