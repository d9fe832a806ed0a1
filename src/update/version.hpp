#pragma once
// Versions and the update status shown by the window.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel {

// This program's version.
std::string current_version();

// "0.6.45" → {0, 6, 45}; a piece that is no unsigned 32-bit number counts 0.
std::vector<std::uint32_t> version_numbers(std::string_view text);

// True when `latest` is greater than `current` (a missing position counts 0).
bool version_is_newer(std::string_view latest, std::string_view current);

struct UpdateStatus {
    std::string current;
    std::string latest;
    std::string state = "checking";  // "checking", "problem", "unset", "current", "available"
    std::uint8_t percent = 0;
    std::string message;
    std::string url;
};

// The window's form, keys in declared order.
nlohmann::ordered_json update_status_json(const UpdateStatus& status);

// The status a feed document gives (the answer already came with a 2xx status).
UpdateStatus status_from_feed(std::string_view body);

// The name the download is saved under: the address's last segment when it
// holds a ".", kept to letters, digits, ".", "-" and "_"; else
// "Orvel-Desktop-update".
std::string update_file_name(std::string_view url);

}  // namespace orvel
