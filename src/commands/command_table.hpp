#pragma once
// How the command modules hand their commands to the dispatcher.

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/result.hpp"
#include "commands/arguments.hpp"
#include "commands/context.hpp"

namespace orvel {

enum class CommandKind {
    in_place,      // runs inside invoke_handler and is answered before it returns
    task,          // runs as a task on the runtime and answers when it ends
    blocking_job,  // a task whose work is one job on the blocking pool
};

// Reads its arguments, does its work on the event loop's thread and gives the answer.
using InPlaceBody = std::function<Result<nlohmann::ordered_json>(const CommandContext&, const CommandCall&)>;
// Reads its arguments and does its work as a task.
using TaskBody = std::function<Task<Result<nlohmann::ordered_json>>(CommandContext, CommandCall)>;
// The work of a blocking-job command, run on the blocking pool.
using BlockingJob = std::function<Result<nlohmann::ordered_json>()>;
// Reads the arguments inside the task and gives the job (or the argument error).
using BlockingBody = std::function<Result<BlockingJob>(const CommandContext&, const CommandCall&)>;

struct CommandEntry {
    CommandKind kind = CommandKind::in_place;
    InPlaceBody in_place;
    TaskBody task;
    BlockingBody blocking;
};

using CommandTable = std::map<std::string, CommandEntry, std::less<>>;

inline void add_in_place(CommandTable& table, std::string name, InPlaceBody body) {
    table[std::move(name)] = CommandEntry{CommandKind::in_place, std::move(body), {}, {}};
}
inline void add_task(CommandTable& table, std::string name, TaskBody body) {
    table[std::move(name)] = CommandEntry{CommandKind::task, {}, std::move(body), {}};
}
inline void add_blocking_job(CommandTable& table, std::string name, BlockingBody body) {
    table[std::move(name)] = CommandEntry{CommandKind::blocking_job, {}, {}, std::move(body)};
}

}  // namespace orvel
