#include "tools/browser/site_scope.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "platform/unicode.hpp"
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

// "*", a wildcard or an exact host as written; none when refused. Hosts are
// compared in their ASCII form, so a name of other characters could never
// match one.
std::optional<std::string> bare_site(std::string text) {
    if (text == "*") return text;
    std::string_view name = text;
    if (name.starts_with("*.")) name.remove_prefix(2);
    if (!std::all_of(name.begin(), name.end(), is_bare_host_char)) return std::nullopt;
    // A host, or a wildcard's domain, holds a ".": no machine names, and no
    // "*.com" covering a whole top-level domain.
    if (name.find('.') == std::string_view::npos) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> normalize_site(std::string_view entry) {
    std::string text = trim(entry);
    while (!text.empty() && text.back() == '/') text.pop_back();
    text = platform::lower_unicode(text);
    if (text.empty() || text.size() > k_site_bytes) return std::nullopt;
    if (text.find("://") != std::string::npos) {
        auto url = parse_web_url_host(text);
        if (!url || url->host.empty()) return std::nullopt;
        text = platform::lower_unicode(url->host);
    }
    // A URL's host must be a site of its own: the scope check reads the
    // stored site again, and would never match a host it refuses
    // ("intranet", "[::1]", "*.com").
    return bare_site(std::move(text));
}

bool url_in_scope(const std::vector<std::string>& sites, std::string_view url) {
    auto parsed = parse_web_url_host(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) return false;
    const std::string host = platform::lower_unicode(parsed->host);
    return std::any_of(sites.begin(), sites.end(), [&](const std::string& entry) {
        auto site = normalize_site(entry);
        return site && site_covers(*site, host);
    });
}

}  // namespace orvel
