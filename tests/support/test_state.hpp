#pragma once
// A whole AppState in a temporary folder: settings.json, devices.json and the
// secret key live there, events are recorded, the clock can be virtual.

#include <chrono>
#include <memory>
#include <thread>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "platform/secrets.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "support/temp_dir.hpp"

namespace orvel::test {

// A protector whose key lives under `dir`. A state built without one would
// take the user's own key, so every test that builds a state passes this.
inline std::shared_ptr<platform::SecretProtector> temp_secrets(const std::filesystem::path& dir) {
    return std::make_shared<platform::SecretProtector>(dir / "key" / "secret.key");
}

struct TestState {
    explicit TestState(Settings settings = Settings{}, std::shared_ptr<Clock> clock = nullptr)
        : sink(std::make_shared<RecordingEventSink>()),
          state(make_app_state(sink, dir.path() / "settings.json", nullptr, std::move(settings),
                               temp_secrets(dir.path()), std::move(clock))) {}

    // The texts of the log lines of one kind, oldest first.
    std::vector<std::string> lines(std::string_view kind) {
        std::vector<std::string> out;
        for (const auto& e : state->log().entries())
            if (e.kind == kind) out.push_back(e.text);
        return out;
    }

    // The lines of one kind once there are at least `count` of them (or what
    // there is after `limit`): a server logs a sent answer only after its last
    // byte went out, which its client may have read already.
    std::vector<std::string> lines_once(std::string_view kind, std::size_t count,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        auto out = lines(kind);
        while (out.size() < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            out = lines(kind);
        }
        return out;
    }

    TempDir dir;
    std::shared_ptr<RecordingEventSink> sink;
    std::shared_ptr<AppState> state;
};

}  // namespace orvel::test
