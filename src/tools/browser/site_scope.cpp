#include "tools/browser/site_scope.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "tools/browser/web_url.hpp"

namespace orvel {
namespace {

constexpr std::size_t k_site_bytes = 255;

bool is_bare_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool site_covers(std::string_view site, std::string_view host) {
    if (site == "*") return true;
    if (site.starts_with("*.")) {
        std::string_view domain = site.substr(2);
        return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                  host[host.size() - domain.size() - 1] == '.');
    }
    return site == host;
}

}  // namespace

std::optional<std::string> normalize_site(std::string_view entry) {
    std::string text = trim(entry);
    while (!text.empty() && text.back() == '/') text.pop_back();
    text = lower_unicode(text);
    if (text.empty() || text.size() > k_site_bytes) return std::nullopt;
    if (text == "*") return text;
    if (text.starts_with("*.") && text.find('.', 2) != std::string::npos) return text;
    if (text.find("://") != std::string::npos) {
        auto url = parse_web_url_host(text);
        if (!url || url->host.empty()) return std::nullopt;
        return lower_unicode(url->host);
    }
    if (!std::all_of(text.begin(), text.end(), is_bare_host_char) || text.find('.') == std::string::npos)
        return std::nullopt;
    return text;
}

bool url_in_scope(const std::vector<std::string>& sites, std::string_view url) {
    auto parsed = parse_web_url_host(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) return false;
    const std::string host = lower_unicode(parsed->host);
    return std::any_of(sites.begin(), sites.end(), [&](const std::string& entry) {
        auto site = normalize_site(entry);
        return site && site_covers(*site, host);
    });
}

}  // namespace orvel
