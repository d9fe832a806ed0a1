#pragma once
// The local Ollama server as the phone sees and steers it: whether it runs,
// which models are installed and loaded, starting and stopping it, and
// loading a model into memory or dropping it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "http/api.hpp"
#include "backends/deps.hpp"

namespace orvel {

// Ollama keeps each model's manifest under a folder named after the registry
// it came from; models of its default registry sit here.
inline constexpr std::string_view k_ollama_registry_folder = "registry.ollama.ai";

inline constexpr std::chrono::milliseconds k_ollama_probe_timeout{3'000};
inline constexpr std::chrono::milliseconds k_ollama_ps_timeout{5'000};
// Loading a large model from disk takes minutes.
inline constexpr std::chrono::milliseconds k_ollama_load_timeout{600'000};

// After a start: probes until Ollama answers, with a pause after each miss.
inline constexpr int k_ollama_start_probes = 20;
inline constexpr std::int64_t k_ollama_probe_pause_ms = 500;
// After a stop: time for the processes to go before the last probe.
inline constexpr std::int64_t k_ollama_stop_settle_ms = 800;

// How much of a refusing Ollama's answer the phone is shown.
inline constexpr std::size_t k_ollama_said_chars = 300;

// `ollama_url` without its trailing slashes, ready for "/api/…".
std::string ollama_base(std::string_view url);

// Ollama's model folder: OLLAMA_MODELS when set, else ".ollama/models" in
// the user's profile folder; none when there is no profile folder either.
std::optional<std::filesystem::path> ollama_model_dir();

// The installed models as "model:tag", read from the manifests of the
// default registry under `model_dir`, sorted by bytes. What can't be read is
// passed over; an unreadable folder gives none.
std::vector<std::string> installed_ollama_models(const std::optional<std::filesystem::path>& model_dir);

// True when Ollama answers "/api/version" with a 2xx status within 3 s.
Task<bool> ollama_running(std::shared_ptr<SettingsStore> settings, std::shared_ptr<http::Client> client);

// GET /v1/orvel/ollama: {"running", "models"}.
Task<http::Reply> get_ollama(BackendDeps deps, http::Request request);
// GET /v1/orvel/ollama/ps: Ollama's own list of loaded models, or none.
Task<http::Reply> get_ollama_ps(BackendDeps deps, http::Request request);
// POST /v1/orvel/ollama/start: starts Ollama and waits until it answers.
Task<http::Reply> post_ollama_start(BackendDeps deps, http::Request request);
// POST /v1/orvel/ollama/stop: ends the Ollama programs of this user.
Task<http::Reply> post_ollama_stop(BackendDeps deps, http::Request request);
// POST /v1/orvel/ollama/load {"model", "on"}: keeps a model in memory or drops it.
Task<http::Reply> post_ollama_load(BackendDeps deps, http::Request request);

}  // namespace orvel
