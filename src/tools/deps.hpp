#pragma once
// What the tools' routes and tools work with: the parts of the program they
// use and the stores they share.

#include <memory>

#include "backends/deps.hpp"
#include "links/deps.hpp"

namespace orvel {

class ActivityLog;
class AppState;
class BrowserJobStore;
class Clock;
class DriveStore;
class MachinesStore;
class ModelRegistry;
struct Endpoints;
namespace http { class Client; }

struct ToolsDeps {
    std::shared_ptr<ActivityLog> log;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<http::Client> client;
    std::shared_ptr<const Endpoints> endpoints;
    // The model list, for the ChatGPT model that draws pictures.
    std::shared_ptr<ModelRegistry> models;
    // The ChatGPT sign-in, whose token draws pictures.
    ChatGptAccount chatgpt;
    // What sending a file to another PC works with (its `machines` is ours).
    std::shared_ptr<const LinksDeps> links;
    // One store of browser jobs for the phone, the extension and the agents' tools.
    std::shared_ptr<BrowserJobStore> jobs;
    // The person's other PCs, for the machine tools.
    std::shared_ptr<MachinesStore> machines;
    // The Drive sign-in, for the Drive tools.
    std::shared_ptr<DriveStore> drive;
};

// The state's parts, with the program's stores the tools share (none left
// out makes their tools fail plainly).
ToolsDeps tools_deps(const std::shared_ptr<AppState>& state, std::shared_ptr<BrowserJobStore> jobs = nullptr,
                     std::shared_ptr<MachinesStore> machines = nullptr, std::shared_ptr<DriveStore> drive = nullptr);

}  // namespace orvel
