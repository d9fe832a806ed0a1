#include "core/sse.hpp"

#include "core/text.hpp"

namespace orvel {

std::vector<std::string> sse_data_lines(std::string& buffer, std::string_view piece) {
    buffer.append(piece);
    std::vector<std::string> payloads;
    std::size_t start = 0;
    std::size_t feed;
    while ((feed = buffer.find('\n', start)) != std::string::npos) {
        std::string line = trim(decode_lossy(std::string_view(buffer).substr(start, feed + 1 - start)));
        start = feed + 1;
        if (line.size() < 5 || line.compare(0, 5, "data:") != 0) continue;
        std::string payload = trim(std::string_view(line).substr(5));
        if (!payload.empty() && payload != "[DONE]") payloads.push_back(std::move(payload));
    }
    buffer.erase(0, start);
    return payloads;
}

}  // namespace orvel
