// The three model lists a model refresh reads, as a program of its own for
// the end-to-end tests: the ChatGPT backend's Codex models, the OpenAI API's
// models and Ollama's tags, all on one port of 127.0.0.1. Prints its base
// address and runs until it is killed.

#include <chrono>
#include <iostream>
#include <thread>

#include "fakes/fake_model_lists.hpp"

int main() {
    using namespace orvel::test;
    using nlohmann::json;
    FakeModelLists lists;
    lists.set_list(k_codex_models_route, codex_models(json::array({{{"slug", "gpt-5"}, {"visibility", "list"}},
                                                                   {{"slug", "gpt-5-mini"}},
                                                                   {{"slug", "hidden"}, {"visibility", "hide"}}})));
    lists.set_list(k_openai_models_route, openai_models({"gpt-4o", "gpt-4o-2024-08-06", "gpt-4", "dall-e-3"}));
    lists.set_list(k_ollama_tags_route, ollama_tags({"nomic-embed-text:latest", "llama3.2:latest"}));
    std::cout << lists.base() << std::endl;
    // Bounded by the test that starts it: it is killed at the test's end.
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}
