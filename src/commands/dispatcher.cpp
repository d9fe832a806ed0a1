#include "commands/dispatcher.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "platform/pickers.hpp"

namespace orvel {
namespace {

constexpr std::chrono::milliseconds k_command_job_limit = platform::k_dialog_time_limit + std::chrono::minutes(1);

std::string escaped_failure(const std::string& name, const char* what) {
    return fmt::format("Command {} stopped unexpectedly: {}", name, what);
}

// The task of a task command: its body reads the arguments and does the
// work; whatever happens, the call gets its one answer.
Task<void> run_command_task(CommandContext context, CommandCall call, TaskBody body, CommandReply reply) {
    Result<nlohmann::ordered_json> answer = fail("");
    try {
        answer = co_await body(context, call);
    } catch (const std::exception& e) {
        answer = fail(escaped_failure(call.name, e.what()));
    } catch (...) {
        answer = fail(escaped_failure(call.name, "unknown error"));
    }
    reply(std::move(answer));
}

Task<Result<nlohmann::ordered_json>> run_blocking_body(CommandContext context, CommandCall call, BlockingBody body) {
    auto job = body(context, call);
    if (!job) co_return tl::unexpected(job.error());
    BlockingJob work = std::move(*job);
    // Some of them are dialogs the person may leave open for a while: they
    // close themselves after their own limit, which this one outlasts.
    co_return co_await run_blocking(std::move(work), k_command_job_limit);
}

}  // namespace

std::optional<CommandKind> command_kind(const CommandTable& table, std::string_view name) {
    auto found = table.find(name);
    if (found == table.end()) return std::nullopt;
    return found->second.kind;
}

bool invoke_handler(const CommandTable& table, const CommandContext& context, const std::string& command,
                    const nlohmann::json& args, CommandReply reply) {
    auto found = table.find(command);
    if (found == table.end()) {
        reply(fail(fmt::format("Command {} not found", command)));
        return false;
    }
    const CommandEntry& entry = found->second;
    CommandCall call{command, args};
    if (entry.kind == CommandKind::in_place) {
        Result<nlohmann::ordered_json> answer = fail("");
        try {
            answer = entry.in_place(context, call);
        } catch (const std::exception& e) {
            answer = fail(escaped_failure(command, e.what()));
        }
        reply(std::move(answer));
        return true;
    }
    TaskBody body = entry.task;
    if (entry.kind == CommandKind::blocking_job) {
        body = [blocking = entry.blocking](CommandContext c, CommandCall k) {
            return run_blocking_body(std::move(c), std::move(k), blocking);
        };
    }
    // Nothing waits for the task or cancels it: it answers its call itself,
    // even when the window was hidden meanwhile.
    spawn_task(context.runtime.executor(), run_command_task(context, std::move(call), std::move(body), std::move(reply)),
               "window command");
    return true;
}

}  // namespace orvel
