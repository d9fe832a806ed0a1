/*
 * Looks up a tool's arguments by key and checks the type before converting, as nlohmann's get
 * throws on a wrong one.
 */
#include "tools/tool_result.hpp"

#include "core/json_io.hpp"

namespace orvel::tools {


std::string text_argument(const nlohmann::json& arguments, std::string_view key) {
    return json_text_or(arguments, key);
}

bool flag_argument(const nlohmann::json& arguments, std::string_view key) {
    const auto* value = json_member(arguments, key);
    // Neither the text "true" nor the number 1 sets a flag.
    return value && value->is_boolean() && value->get<bool>();
}

std::vector<std::string> text_list_argument(const nlohmann::json& arguments, std::string_view key) {
    std::vector<std::string> texts;
    const auto* value = json_member(arguments, key);
    // A bare "a" in place of a list gives nothing; ["a", 1, "b"] gives a and b in order.
    if (!value || !value->is_array()) return texts;
    for (const auto& element : *value)
        if (element.is_string()) texts.push_back(element.get<std::string>());
    return texts;
}

}  // namespace orvel::tools
