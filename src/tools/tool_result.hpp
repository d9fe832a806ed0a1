#pragma once
// What every tool gives back, and how tools read their arguments.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel::tools {

struct ToolResult {
    std::string text;
    bool failed = false;

    bool operator==(const ToolResult&) const = default;
};

inline ToolResult tool_success(std::string text) { return {std::move(text), false}; }
inline ToolResult tool_failure(std::string text) { return {std::move(text), true}; }

// Arguments are never refused for their type: a text argument that is
// missing or not text reads as empty, a flag is set only by a real true, and
// a list keeps only its text elements.
std::string text_argument(const nlohmann::json& arguments, std::string_view key);
bool flag_argument(const nlohmann::json& arguments, std::string_view key);
std::vector<std::string> text_list_argument(const nlohmann::json& arguments, std::string_view key);

}  // namespace orvel::tools
