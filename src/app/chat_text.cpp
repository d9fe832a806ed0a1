/*
 * Flattens a message's content to text, skipping parts without a string "text".
 */
#include "app/chat_text.hpp"

namespace orvel {

std::string message_text(const nlohmann::json& content) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return {};
    std::string out;
    // A flag, since out.empty() would lose the new line after an empty first text.
    bool first = true;
    for (const auto& part : content) {
        if (!part.is_object()) continue;
        auto it = part.find("text");
        if (it == part.end() || !it->is_string()) continue;
        if (!first) out += '\n';
        out += it->get<std::string>();
        first = false;
    }
    return out;
}

}  // namespace orvel
