#pragma once
// Server-sent events as upstream APIs send them.

#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// Appends `piece` to `buffer` and takes out every whole line; gives the
// payloads of the completed "data:" lines, in order (never "[DONE]" or an
// empty one). A partial line stays in the buffer.
std::vector<std::string> sse_data_lines(std::string& buffer, std::string_view piece);

}  // namespace orvel
