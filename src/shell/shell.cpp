#include "shell/shell.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "platform/folders.hpp"

namespace orvel {

nlohmann::json file_drop_payload(const std::vector<std::string>& paths, double x, double y, double scale) {
    return {{"paths", paths}, {"position", {{"x", x * scale}, {"y", y * scale}}}};
}

Shell::Shell(ShellParts parts) : m_parts(std::move(parts)) {}

std::filesystem::path Shell::app_data_dir() const {
    return platform::roaming_data_dir() / m_parts.context.identifier;
}

void Shell::run_setup() {
    if (!m_parts.setup) return;
    auto done = m_parts.setup(*this);
    if (done) return;
    std::fprintf(stderr, "Orvel Desktop: set-up failed: %s\n", done.error().c_str());
    std::abort();
}

void Shell::dispatch_command(const std::string& command, const nlohmann::json& args, CommandReply answer) {
    // A failed command is noted on the error output with its text; values
    // stay out, they may hold anything the person typed.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    CommandReply reply = [answered, command, answer = std::move(answer)](Result<nlohmann::ordered_json> result) {
        if (answered->exchange(true)) return;
        if (!result)
            std::fprintf(stderr, "Orvel Desktop: command %s failed: %s\n", command.c_str(), result.error().c_str());
        answer(std::move(result));
    };
    // The shell's own operations ("plugin:window|hide" and the like) are
    // granted to no page: what the window needs of them it gets through an
    // application command instead.
    if (command.rfind("plugin:", 0) == 0) {
        reply(fail(fmt::format("Command {} not allowed by ACL", command)));
        return;
    }
    if (!m_parts.on_command) {
        reply(fail(fmt::format("Command {} not found", command)));
        return;
    }
    try {
        m_parts.on_command(*this, command, args, reply);
    } catch (const std::exception& e) {
        reply(fail(fmt::format("Command {} failed: {}", command, e.what())));
    }
}

void Shell::dispatch_window_event(std::string_view label, WindowEvent& event) {
    if (m_parts.on_window_event) m_parts.on_window_event(*this, label, event);
}

}  // namespace orvel
