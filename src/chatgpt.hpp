#pragma once
// The ChatGPT backend: pictures it makes are kept on this PC.

#include <filesystem>

namespace orvel {

// The folder of pictures made on this PC: the profile folder, "Orvel",
// "created". Not created here.
std::filesystem::path created_dir();

}  // namespace orvel
