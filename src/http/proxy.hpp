#pragma once
// Which proxy an outgoing request goes through. We decide this ourselves from
// the proxy variables instead of letting libcurl read them, because its rules
// (which cases it reads, how it matches NO_PROXY) are not the ones we promise.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::http {

// Looks up one environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The real process environment.
EnvLookup process_environment();

// The proxy variables as the program found them. Each is read in upper case
// first, then in lower case; an empty value counts as not set.
struct ProxyConfig {
    std::string all;       // ALL_PROXY: for every scheme without its own
    std::string http;      // HTTP_PROXY, left empty when REQUEST_METHOD is set
    std::string https;     // HTTPS_PROXY
    std::string no_proxy;  // NO_PROXY: hosts reached directly
};

ProxyConfig read_proxy_config(const EnvLookup& env);

// The proxy for `url`, or nothing for a direct connection. Only http and https
// URLs go through a proxy; a URL that does not parse goes direct.
std::optional<std::string> proxy_for_url(const ProxyConfig& config, std::string_view url);

// True when NO_PROXY exempts `host` (a name, or an IP address without
// brackets) on `port`. Entries are separated by commas: "*" (every host), a
// domain ("example.com" or ".example.com": the domain and everything under
// it), an IP address or network ("10.0.0.0/8", "::1", "[::1]"), each
// optionally with ":port" to exempt only that port.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, unsigned port);

}  // namespace orvel::http
