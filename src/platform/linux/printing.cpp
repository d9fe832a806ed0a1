/*
 * Prints a file by running lp and waiting for it, and tells an lp that couldn't be run from one
 * that failed or took too long.
 */
#include "platform/printing.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/process.hpp"

namespace orvel::platform {

tl::expected<void, PrintError> print_file(const std::filesystem::path& path, std::chrono::milliseconds time_limit) {
    // Absolute, so that no name can pass for one of lp's options.
    std::error_code ec;
    std::filesystem::path whole = std::filesystem::absolute(path, ec);
    if (ec) whole = path;
    ProcessRequest request;
    request.argv = {"lp", whole.string()};
    request.time_limit = time_limit;
    auto finished = run_process(request);
    if (!finished)
        return tl::unexpected(PrintError{PrintFailure::not_started,
                                         fmt::format("lp (the CUPS printing command) couldn't be run: {}",
                                                     finished.error())});
    // Checked before the exit code: a killed lp has a nonzero one too (128 + 9 = 137) and would be
    // reported with whatever it had written. The time is cut to whole seconds, so 1500 ms reads as
    // 1 s.
    if (finished->timed_out)
        return tl::unexpected(PrintError{PrintFailure::refused,
                                         fmt::format("the printing system didn't answer within {} s",
                                                     time_limit.count() / 1000)});
    if (finished->exit_code != 0)
        return tl::unexpected(PrintError{PrintFailure::refused, std::string(trim(decode_lossy(finished->err)))});
    return {};
}

}  // namespace orvel::platform
