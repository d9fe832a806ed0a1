/*
 * Hands links and existing paths to the desktop's opener, started detached, so success means a
 * program was started, not that it could open the target.
 */
#include "platform/opener.hpp"

#include <cctype>

#include "platform/process.hpp"

namespace orvel::platform {
namespace {

// xdg-open takes what begins with "-" for an option, so callers hand it only
// absolute paths and links that start with their scheme.
Result<void> open_with_desktop(const std::string& target) {
    auto started = start_detached({"xdg-open", target});
    if (started) return {};
    if (start_detached({"gio", "open", target})) return {};
    // When gio can't be started either, the error told is that of xdg-open, the first choice.
    return tl::unexpected(started.error());
}

bool has_scheme(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // The cast matters: isalpha is undefined for a negative char, which a byte of UTF-8 text can
    // be. "mailto:x" passes, "1a:b" stops here and ":x" above.
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (char c : url.substr(0, colon)) {
        auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

Result<void> open_url(std::string_view url) {
    if (!has_scheme(url)) return fail("not a link: " + std::string(url));
    return open_with_desktop(std::string(url));
}

Result<void> open_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec || !std::filesystem::exists(absolute, ec)) return fail("no such file or folder: " + path.string());
    return open_with_desktop(absolute.string());
}

}  // namespace orvel::platform
