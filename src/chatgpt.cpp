/*
 * Builds the pictures folder's path, under the working directory without a profile folder.
 */
#include "chatgpt.hpp"

#include "platform/folders.hpp"

namespace orvel {

std::filesystem::path created_dir() {
    return platform::profile_dir().value_or(".") / "Orvel" / "created";
}

}  // namespace orvel
