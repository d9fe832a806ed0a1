#pragma once
// The model list that the phone chooses from, rebuilt from what each backend
// offers now, and the OpenAI-format route that lists it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "core/async.hpp"
#include "http/api.hpp"
#include "backends/deps.hpp"

namespace orvel {

// How long each backend has to give its list.
inline constexpr std::chrono::seconds k_chatgpt_models_limit{30};
inline constexpr std::chrono::seconds k_openai_models_limit{20};
inline constexpr std::chrono::seconds k_ollama_tags_limit{5};
// A model list is some kilobytes; anything far larger isn't held in memory
// to find out (it reads as broken JSON).
inline constexpr std::size_t k_model_list_body_limit = 8 * 1024 * 1024;

inline constexpr std::string_view k_codex_models_path = "/backend-api/codex/models?client_version=0.155.0";

// Rebuilds the model list and the backends' status texts, asking the
// backends one after the other; saves the models seen and tells the window.
// One refresh at a time: a second caller waits, then runs one of its own.
// Never fails: a backend's failure becomes its status text.
Task<void> refresh_model_list(BackendDeps deps);

// GET /v1/models: a fresh refresh, then the switched-on models in the
// OpenAI list form.
Task<http::Reply> get_models(BackendDeps deps, http::Request request);

}  // namespace orvel
