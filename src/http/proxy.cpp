/*
 * Turns the proxy variables and an address into one choice: a proxy's text or a direct connection.
 * read_proxy_config takes its snapshot through a lookup function, so the rules don't depend on the
 * real environment. proxy_for_url picks a proxy by scheme, then lets no_proxy_matches overrule it;
 * that walks the exemption list, taking entries apart with split_entry and testing their hosts
 * with host_matches. No state is kept between calls.
 */
#include "http/proxy.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include "core/text.hpp"

namespace orvel::http {
namespace {

// An empty upper-case variable doesn't hide a filled lower-case one.
std::optional<std::string> first_set(const EnvLookup& env, std::string_view upper,
                                     std::string_view lower) {
    for (auto name : {upper, lower}) {
        auto value = env(name);
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

// An IP address as bytes: 4 for IPv4, 16 for IPv6.
struct IpBytes {
    std::array<std::uint8_t, 16> bytes{};
    unsigned size = 0;
};

std::optional<IpBytes> parse_ip(std::string_view text) {
    IpBytes ip;
    if (auto v4 = boost::urls::parse_ipv4_address(text)) {
        auto b = v4->to_bytes();
        std::copy(b.begin(), b.end(), ip.bytes.begin());
        ip.size = 4;
        return ip;
    }
    if (auto v6 = boost::urls::parse_ipv6_address(text)) {
        auto b = v6->to_bytes();
        std::copy(b.begin(), b.end(), ip.bytes.begin());
        ip.size = 16;
        return ip;
    }
    return std::nullopt;
}

bool same_prefix(const IpBytes& a, const IpBytes& b, unsigned bits) {
    if (a.size != b.size || bits > a.size * 8) return false;
    for (unsigned i = 0; i < bits; ++i) {
        unsigned mask = 0x80u >> (i % 8);
        if ((a.bytes[i / 8] & mask) != (b.bytes[i / 8] & mask)) return false;
    }
    return true;
}

std::optional<unsigned> parse_number(std::string_view s, unsigned max) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars stops at the first character it can't use, so the check of `end` refuses "80x"; a
    // number too big for `n` shows in `ec`.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n > max) return std::nullopt;
    return n;
}

// One NO_PROXY entry taken apart: the host part and the port, if any.
struct Entry {
    std::string_view host;
    std::optional<unsigned> port;
    bool valid = true;
};

// `item` must not be empty, as its first character is read at once. The host returned is a view
// into the caller's text.
Entry split_entry(std::string_view item) {
    Entry e;
    e.host = item;
    std::string_view port_text;
    if (item.front() == '[') {
        auto close = item.find(']');
        if (close == std::string_view::npos) return {item, std::nullopt, false};
        e.host = item.substr(1, close - 1);
        auto rest = item.substr(close + 1);
        if (rest.empty()) return e;
        if (rest.front() != ':') return {item, std::nullopt, false};
        port_text = rest.substr(1);
    } else if (std::count(item.begin(), item.end(), ':') == 1) {
        // "::1" has more than one colon and stays whole, so an IPv6 address needs brackets to
        // carry a port.
        auto colon = item.find(':');
        e.host = item.substr(0, colon);
        port_text = item.substr(colon + 1);
    } else {
        return e;  // a name, an IPv4 address or a bare IPv6 address
    }
    e.port = parse_number(port_text, 65535);
    // A bad or empty port, as in "example.com:", voids the entry instead of exempting every port.
    if (!e.port) e.valid = false;
    return e;
}

bool host_matches(std::string_view pattern, std::string_view host) {
    auto slash = pattern.find('/');
    // Once the pattern is an address, bytes decide and not spelling, so "::1" matches
    // "0:0:0:0:0:0:0:1". A host name is not resolved to compare it with an address.
    if (auto network = parse_ip(pattern.substr(0, slash))) {
        auto address = parse_ip(host);
        if (!address) return false;
        unsigned bits = network->size * 8;
        if (slash != std::string_view::npos) {
            auto prefix = parse_number(pattern.substr(slash + 1), bits);
            if (!prefix) return false;
            bits = *prefix;
        }
        return same_prefix(*network, *address, bits);
    }
    if (pattern.substr(0, 2) == "*.") pattern.remove_prefix(2);
    else if (pattern.substr(0, 1) == ".") pattern.remove_prefix(1);
    std::string domain = to_lower_ascii(pattern);
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    // A pattern of dots alone, or the host part of ":80", ends up empty here and would otherwise
    // equal an empty host.
    if (domain.empty()) return false;
    std::string name = to_lower_ascii(host);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name == domain) return true;
    // The dot before the suffix is required: "example.com" covers api.example.com but not
    // badexample.com. The size test comes first so that the index can't wrap around.
    return name.size() > domain.size() && name.ends_with(domain) &&
           name[name.size() - domain.size() - 1] == '.';
}

}  // namespace

EnvLookup process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

ProxyConfig read_proxy_config(const EnvLookup& env) {
    ProxyConfig config;
    config.all = first_set(env, "ALL_PROXY", "all_proxy").value_or("");
    // Under CGI the HTTP_PROXY variable can come from a request's "Proxy:"
    // header, so it is not trusted there.
    if (!env("REQUEST_METHOD")) config.http = first_set(env, "HTTP_PROXY", "http_proxy").value_or("");
    config.https = first_set(env, "HTTPS_PROXY", "https_proxy").value_or("");
    config.no_proxy = first_set(env, "NO_PROXY", "no_proxy").value_or("");
    return config;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host, unsigned port) {
    while (!no_proxy.empty()) {
        auto comma = no_proxy.find(',');
        auto item = trim_blanks(no_proxy.substr(0, comma));
        // Moves past this item before any `continue`, so the loop always ends.
        no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
        if (item.empty()) continue;
        if (item == "*") return true;
        Entry entry = split_entry(item);
        if (!entry.valid || (entry.port && *entry.port != port)) continue;
        if (host_matches(entry.host, host)) return true;
    }
    return false;
}

std::optional<std::string> proxy_for_url(const ProxyConfig& config, std::string_view url) {
    // The usual case, no proxy set: nothing to read from the address.
    if (config.http.empty() && config.https.empty() && config.all.empty()) return std::nullopt;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    const std::string* proxy = nullptr;
    unsigned default_port = 0;
    switch (parsed->scheme_id()) {
        case boost::urls::scheme::http:
            proxy = config.http.empty() ? &config.all : &config.http;
            default_port = 80;
            break;
        case boost::urls::scheme::https:
            proxy = config.https.empty() ? &config.all : &config.https;
            default_port = 443;
            break;
        default:
            return std::nullopt;
    }
    // With only HTTPS_PROXY set, an http address ends here and goes direct.
    if (proxy->empty()) return std::nullopt;
    unsigned port = parsed->port().empty() ? default_port : parsed->port_number();
    if (no_proxy_matches(config.no_proxy, parsed->host_address(), port)) return std::nullopt;
    return *proxy;
}

}  // namespace orvel::http
