/*
 * Turns the feed's JSON into an update status and compares dotted versions to choose its state.
 * Both versions become lists of numbers, weighed position by position; unreadable JSON or an empty
 * field gives "problem" before any comparison. The download's file name is also cut from the
 * address here, reduced to characters that can't form a path.
 */
#include "update/version.hpp"

#include <fmt/format.h>

#include "core/json_io.hpp"
#include "core/text.hpp"

namespace orvel {

std::string current_version() { return ORVEL_VERSION; }

std::vector<std::uint32_t> version_numbers(std::string_view text) {
    std::vector<std::uint32_t> out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string piece = trim(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start));
        std::string_view digits = piece;
        // One leading "+" is accepted, so "+5" counts 5, while "+" alone has no digits and counts
        // 0.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::uint64_t value = 0;
        bool ok = !digits.empty();
        for (char c : digits) {
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            // Checked after every digit, so the 64-bit value can't wrap: 4294967295 passes,
            // 4294967296 counts 0.
            if (value > 0xFFFFFFFFull) {
                ok = false;
                break;
            }
        }
        // A bad piece still takes its place, so later ones don't shift: "1.x.3" gives {1, 0, 3}.
        out.push_back(ok ? static_cast<std::uint32_t>(value) : 0);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

bool version_is_newer(std::string_view latest, std::string_view current) {
    auto a = version_numbers(latest);
    auto b = version_numbers(current);
    // The first difference decides: 0.10.0 beats 0.9.9 because 10 > 9, and "1.2" equals "1.2.0".
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        std::uint32_t x = i < a.size() ? a[i] : 0;
        std::uint32_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

nlohmann::ordered_json update_status_json(const UpdateStatus& s) {
    nlohmann::ordered_json j;
    j["current"] = s.current;
    j["latest"] = s.latest;
    j["state"] = s.state;
    j["percent"] = s.percent;
    j["message"] = s.message;
    j["url"] = s.url;
    return j;
}

UpdateStatus status_from_feed(std::string_view body) {
    UpdateStatus status;
    status.current = current_version();
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded()) {
        status.state = "problem";
        status.message = "The website's answer didn't make sense.";
        return status;
    }
    status.latest = json_text_or(doc, "version");
    status.url = json_text_or(doc, "url");
    // Must come before the comparison: an empty version would read as {0} and could pass for
    // "current".
    if (status.latest.empty() || status.url.empty()) {
        status.state = "problem";
        status.message = "There's no newer version listed yet.";
    } else if (version_is_newer(status.latest, status.current)) {
        status.state = "available";
        status.message = fmt::format("Version {} is ready to install.", status.latest);
    } else {
        status.state = "current";
        status.message = "This is the newest version.";
    }
    return status;
}

std::string update_file_name(std::string_view url) {
    auto slash = url.rfind('/');
    std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
    std::string name;
    for (char c : last) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
        if (keep) name += c;
    }
    // Also true for an empty name. A name such as ".." would point at a folder, so it gets the
    // fallback; "app.exe?v=1" becomes "app.exev1".
    bool only_dots = name.find_first_not_of('.') == std::string::npos;
    if (last.find('.') == std::string_view::npos || only_dots) return "Orvel-Desktop-update";
    return name;
}

}  // namespace orvel
