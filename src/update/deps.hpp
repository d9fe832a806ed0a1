#pragma once
// What the self-update works with.

#include <memory>

namespace orvel {

namespace http { class Client; }
class ActivityLog;
class AppState;
class Clock;
class UpdateInstalls;
struct Endpoints;

struct UpdateDeps {
    std::shared_ptr<http::Client> client;
    // The download feed, and whether plain http is allowed (tests' fakes).
    std::shared_ptr<const Endpoints> endpoints;
    std::shared_ptr<ActivityLog> log;
    std::shared_ptr<Clock> clock;
    // The program's one-install-at-a-time lock.
    std::shared_ptr<UpdateInstalls> installs;
};

// `installs` is the program's own (ProgramStores::update_installs).
UpdateDeps update_deps(const std::shared_ptr<AppState>& state, std::shared_ptr<UpdateInstalls> installs);

}  // namespace orvel
