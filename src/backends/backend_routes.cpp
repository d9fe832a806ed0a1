/*
 * Appends the rows for the model list and the Ollama controls to the caller's table, pairing each
 * path with a handler bound to `deps`.
 */
#include "backends/backend_routes.hpp"

#include "backends/models.hpp"
#include "backends/ollama.hpp"

namespace orvel {

void add_backend_routes(RouteTable& table, const BackendDeps& deps) {
    using namespace routes;
    // Both model paths share one handler and label, so they answer alike. Of the POST rows, only
    // load is registered with `http::k_json_body`.
    table.insert(table.end(), {
        row("GET", "/v1/models", phone(labels::model_list), with(deps, get_models)),
        row("GET", "/models", phone(labels::model_list), with(deps, get_models)),
        row("GET", "/v1/orvel/ollama", phone(labels::ollama), with(deps, get_ollama)),
        row("GET", "/v1/orvel/ollama/ps", phone(labels::ollama), with(deps, get_ollama_ps)),
        row("POST", "/v1/orvel/ollama/load", phone(labels::ollama), with(deps, post_ollama_load), http::k_json_body),
        row("POST", "/v1/orvel/ollama/start", phone(labels::ollama), with(deps, post_ollama_start)),
        row("POST", "/v1/orvel/ollama/stop", phone(labels::ollama), with(deps, post_ollama_stop)),
    });
}

}  // namespace orvel
