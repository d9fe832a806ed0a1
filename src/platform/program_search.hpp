#pragma once
// Where the system looks for programs that are started by name: the folders
// of PATH, in order. (A program's file name on this platform is
// `program_file_name` in end_programs.hpp.)

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::platform {

// The PATH variable as it is now (empty when unset).
std::string program_search_path();

// The folders of a PATH value, in order. An empty piece is left out: it
// would stand for whatever folder the program was started in.
std::vector<std::filesystem::path> search_path_folders(std::string_view path_value);

}  // namespace orvel::platform
