#pragma once
// The models offered to the phone and the status text of each backend, as
// the last model refresh left them.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/async_mutex.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"

namespace orvel {


// How a model refresh asks the two Claude apps. Both block (desktop
// automation, a child process), so the refresh runs them on the blocking
// pool. They live in a layer above the refresh: the set-up step puts them in
// before the state is shared, and a state without them finds neither app.
struct ClaudeModelProbes {
    // The number of chats in Claude Desktop's sidebar, or why it couldn't be read.
    std::function<Result<std::size_t>()> desktop_chats;
    // True when the Claude Code program answers `claude --version`.
    std::function<bool()> code_answers;
};

// One model offered to the phone.
struct ModelEntry {
    std::string id;  // backend, "/", the model's own name
    std::string backend;
    bool enabled = true;

    bool operator==(const ModelEntry&) const = default;
};

// The "models" and "backends" parts of the window's state object.
nlohmann::ordered_json models_json(const std::vector<ModelEntry>& models);
nlohmann::ordered_json backends_json(const std::map<std::string, std::string>& backends);

// The model list and the backends' status texts have a lock each and are
// never locked together: whoever needs both takes two copies. The list's
// switches follow the setting `disabled`, so whoever writes both (the model
// refresh, switching a model) changes the list inside its settings change:
// the settings lock orders those writes, and the list lock is the only one
// ever taken under it.
class ModelRegistry {
public:
    ModelRegistry() = default;
    ModelRegistry(const ModelRegistry&) = delete;
    ModelRegistry& operator=(const ModelRegistry&) = delete;

    // One copy of the list: decide on it rather than asking twice, since a
    // refresh may replace the list in between.
    std::vector<ModelEntry> list() const { return m_models.copy(); }
    // Runs `fn` on the list under its lock and gives what it returns: a look
    // on every request needs no copy of a list that may hold a hundred models.
    template <class Fn>
    auto with_list(Fn&& fn) const {
        return m_models.with(std::forward<Fn>(fn));
    }
    void set_list(std::vector<ModelEntry> models) { m_models.replace(std::move(models)); }
    // Sets `enabled` of the first entry with `id`, in place; false when none has it.
    bool set_enabled(const std::string& id, bool enabled);

    // Status texts by backend name.
    std::map<std::string, std::string> backend_statuses() const { return m_backends.copy(); }
    void set_backend_statuses(std::map<std::string, std::string> statuses) {
        m_backends.replace(std::move(statuses));
    }

    // Held by a model refresh from start to end: one refresh at a time. The
    // wait suspends the caller without blocking its thread.
    Task<AsyncMutex::Guard> hold_refresh() { return m_refresh.lock(); }
    // The hold when no refresh runs right now; an empty guard otherwise.
    AsyncMutex::Guard try_hold_refresh() {
        return m_refresh.try_lock() ? AsyncMutex::Guard(&m_refresh) : AsyncMutex::Guard();
    }

private:
    Guarded<std::vector<ModelEntry>> m_models;
    Guarded<std::map<std::string, std::string>> m_backends;
    AsyncMutex m_refresh;
};

}  // namespace orvel
