#pragma once
// The ChatGPT backend: pictures it makes are kept on this PC.

#include <filesystem>
#include <string_view>

namespace orvel {

// The folder of pictures made on this PC: the profile folder, "Orvel",
// "created". Not created here.
std::filesystem::path created_dir();

}  // namespace orvel

#include <string>
#include <vector>

namespace orvel {

// Server-sent events: appends `piece` to `buffer` and takes out every whole
// line; gives the payloads of the completed "data:" lines, in order (never
// "[DONE]" or an empty one). A partial line stays in the buffer.
std::vector<std::string> sse_data_lines(std::string& buffer, std::string_view piece);

}  // namespace orvel
