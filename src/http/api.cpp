#include "http/api.hpp"

#include <algorithm>

namespace orvel::http {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return lower(x) == lower(y); });
}

bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return (b >= 32 && b <= 126) || b == '\t';
    });
}

}  // namespace

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields)
    : m_fields(fields) {}

void Headers::add(std::string name, std::string value) {
    m_fields.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(m_fields, [&](const auto& field) { return same_name(field.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [field, value] : m_fields)
        if (same_name(field, name)) return std::string_view(value);
    return std::nullopt;
}

std::string Headers::visible(std::string_view name) const {
    auto value = get(name);
    if (!value || !visible_ascii(*value)) return {};
    return std::string(*value);
}

Response text_response(int status, std::string text) {
    Response response{status, {}, std::move(text)};
    response.headers.set("content-type", "text/plain; charset=utf-8");
    return response;
}

Response json_response(int status, const nlohmann::json& value) {
    Response response{status, {}, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    response.headers.set("content-type", "application/json");
    return response;
}

Response empty_response(int status) { return Response{status, {}, {}}; }

}  // namespace orvel::http
