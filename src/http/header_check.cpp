/*
 * Two stateless byte tests decide whether text may stand in a header unchanged; they only answer
 * yes or no.
 */
#include "http/header_check.hpp"

#include <algorithm>

namespace orvel::http {

bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would compare as negative and fail without this
        // cast.
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b != 0x7f);
    });
}

bool valid_token(std::string_view name) {
    static constexpr std::string_view k_specials = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               k_specials.find(c) != std::string_view::npos;
    });
}

}  // namespace orvel::http
