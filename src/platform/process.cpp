/*
 * Reduces a child's result to one text or error, checking for a failed start before the exit code.
 */
#include "platform/process.hpp"

#include "core/text.hpp"

namespace orvel::platform {

Result<std::string> answer_of(const Result<ProcessOutput>& finished) {
    if (!finished) return fail(finished.error());
    if (finished->exit_code != 0) return fail(trim(decode_lossy(finished->err)));
    return trim(decode_lossy(finished->out));
}

}  // namespace orvel::platform
