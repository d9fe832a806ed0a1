/*
 * Recognises an ELF program by the first four bytes of its content.
 */
#include "platform/executable.hpp"

namespace orvel::platform {

bool has_executable_mark(std::string_view head) {
    // The literal is split because E is a hex digit and would be read as part of the \x7f escape.
    return head.size() >= 4 && head.substr(0, 4) == std::string_view("\x7f" "ELF", 4);
}

Result<void> check_same_publisher(const std::filesystem::path&, const std::filesystem::path&) { return {}; }

}  // namespace orvel::platform
