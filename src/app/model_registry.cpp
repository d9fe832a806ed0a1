/*
 * Turns the model list and the backend statuses into ordered JSON, and flips one model's switch in
 * place under the list's lock.
 */
#include "app/model_registry.hpp"

#include <algorithm>

namespace orvel {

// No models give [] rather than null, as the array is made before the loop.
nlohmann::ordered_json models_json(const std::vector<ModelEntry>& models) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& m : models) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        o["id"] = m.id;
        o["backend"] = m.backend;
        o["enabled"] = m.enabled;
        list.push_back(std::move(o));
    }
    return list;
}

// Keys come out sorted by backend name, the map's own order.
nlohmann::ordered_json backends_json(const std::map<std::string, std::string>& backends) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [name, status] : backends) o[name] = status;
    return o;
}

bool ModelRegistry::set_enabled(const std::string& id, bool enabled) {
    return m_models.with([&](std::vector<ModelEntry>& models) {
        // Search and write share one hold of the lock, so a refresh can't replace the list between
        // them.
        auto found = std::find_if(models.begin(), models.end(), [&](const ModelEntry& m) { return m.id == id; });
        if (found == models.end()) return false;
        found->enabled = enabled;
        return true;
    });
}

}  // namespace orvel
