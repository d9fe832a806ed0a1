#include "core/placeholder_host.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace orvel {

namespace {

// The host part of a URL or bare host: after any scheme and user, before
// any path, query, fragment or port.
std::string_view placeholder_host_part(std::string_view address) {
    if (auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
    address = address.substr(0, address.find_first_of("/?#"));
    if (auto user = address.rfind('@'); user != std::string_view::npos) address.remove_prefix(user + 1);
    // A bracketed IPv6 literal is never a name.
    if (!address.empty() && address.front() == '[') return {};
    return address.substr(0, address.find(':'));
}

}  // namespace

bool is_placeholder_address(std::string_view address) {
    std::string host(placeholder_host_part(address));
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    while (!host.empty() && host.back() == '.') host.pop_back();
    constexpr std::string_view reserved = "invalid";
    if (host == reserved) return true;
    return host.size() > reserved.size() && host.ends_with(reserved) && host[host.size() - reserved.size() - 1] == '.';
}

}  // namespace orvel
