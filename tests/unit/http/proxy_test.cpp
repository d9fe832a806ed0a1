/*
 * Checks how a proxy is chosen for a URL from environment variables, and when a NO_PROXY list
 * exempts a host. The first test runs two steps together: read_proxy_config takes its variables
 * through a lookup function, and proxy_for_url applies the result to one URL. The second calls
 * no_proxy_matches directly with a list, a host and a port. Both walk a table of rows that share
 * nothing, and the variables come from maps, so a row never needs the process's environment
 * changed.
 */
#include <gtest/gtest.h>

#include <map>

#include "http/proxy.hpp"

namespace orvel::http {
namespace {

// The returned lookup owns the map, so it stays valid once the caller's copy is gone. A name
// missing from the map gives nullopt, while one set to "" gives an empty string; the rows with an
// empty HTTP_PROXY and an empty REQUEST_METHOD rest on that difference.
EnvLookup proxy_env_of(std::map<std::string, std::string, std::less<>> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        // The map's std::less<> lets find take the string_view as it is, without building a
        // std::string.
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

struct ProxyCase {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    const char* url;
    // nullopt means the request goes direct, without a proxy.
    std::optional<std::string> expected;
};

TEST(ProxyDecision, VariablesSchemesCasesAndRequestMethod) {
    const ProxyCase cases[] = {
        {"nothing set goes direct", {}, "http://a.example/", std::nullopt},
        {"HTTP_PROXY for http", {{"HTTP_PROXY", "http://p:1"}}, "http://a.example/", "http://p:1"},
        {"HTTP_PROXY not for https", {{"HTTP_PROXY", "http://p:1"}}, "https://a.example/", std::nullopt},
        {"HTTPS_PROXY for https", {{"HTTPS_PROXY", "http://s:2"}}, "https://a.example/", "http://s:2"},
        {"HTTPS_PROXY not for http", {{"HTTPS_PROXY", "http://s:2"}}, "http://a.example/", std::nullopt},
        {"ALL_PROXY for http", {{"ALL_PROXY", "socks5://x:3"}}, "http://a.example/", "socks5://x:3"},
        {"ALL_PROXY for https", {{"ALL_PROXY", "socks5://x:3"}}, "https://a.example/", "socks5://x:3"},
        {"scheme variable wins over ALL_PROXY",
         {{"ALL_PROXY", "http://all:3"}, {"HTTPS_PROXY", "http://s:2"}}, "https://a.example/", "http://s:2"},
        {"upper case wins over lower case",
         {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"}}, "http://a.example/",
         "http://upper:1"},
        {"lower case http_proxy", {{"http_proxy", "http://lower:1"}}, "http://a.example/", "http://lower:1"},
        {"lower case https_proxy", {{"https_proxy", "http://lower:2"}}, "https://a.example/", "http://lower:2"},
        {"lower case all_proxy", {{"all_proxy", "http://lower:3"}}, "https://a.example/", "http://lower:3"},
        {"empty upper case falls back to lower case",
         {{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:1"}}, "http://a.example/", "http://lower:1"},
        {"REQUEST_METHOD drops HTTP_PROXY",
         {{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}}, "http://a.example/", std::nullopt},
        {"REQUEST_METHOD drops http_proxy too",
         {{"http_proxy", "http://p:1"}, {"REQUEST_METHOD", "POST"}}, "http://a.example/", std::nullopt},
        {"REQUEST_METHOD set but empty still counts",
         {{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", ""}}, "http://a.example/", std::nullopt},
        {"REQUEST_METHOD leaves ALL_PROXY for http",
         {{"HTTP_PROXY", "http://p:1"}, {"ALL_PROXY", "http://all:3"}, {"REQUEST_METHOD", "GET"}},
         "http://a.example/", "http://all:3"},
        {"REQUEST_METHOD leaves HTTPS_PROXY",
         {{"HTTPS_PROXY", "http://s:2"}, {"REQUEST_METHOD", "GET"}}, "https://a.example/", "http://s:2"},
        {"lower case no_proxy", {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "a.example"}},
         "http://a.example/", std::nullopt},
        {"upper case NO_PROXY hides lower case",
         {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "b.example"}, {"no_proxy", "a.example"}},
         "http://a.example/", "http://p:1"},
        {"NO_PROXY port against the default port",
         {{"HTTPS_PROXY", "http://s:2"}, {"NO_PROXY", "a.example:443"}}, "https://a.example/", std::nullopt},
        {"NO_PROXY port against another default port",
         {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.example:443"}}, "http://a.example/", "http://p:1"},
        {"IPv6 URL host", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "::1"}}, "http://[::1]:8080/",
         std::nullopt},
        {"other schemes never use a proxy", {{"ALL_PROXY", "http://all:3"}}, "ftp://a.example/",
         std::nullopt},
        {"a URL that does not parse goes direct", {{"ALL_PROXY", "http://all:3"}}, "not a url",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto config = read_proxy_config(proxy_env_of(c.env));
        // EXPECT rather than ASSERT, so one wrong row doesn't hide the rows after it.
        EXPECT_EQ(proxy_for_url(config, c.url), c.expected) << c.name;
    }
}

struct NoProxyCase {
    // The whole comma-separated list, as the variable would hold it.
    const char* no_proxy;
    const char* host;
    // The port the request goes to; it matters only to list entries that name a port themselves.
    unsigned port;
    bool exempt;
};

TEST(ProxyDecision, NoProxyMatching) {
    const NoProxyCase cases[] = {
        {"", "example.com", 80, false},
        {"*", "anything.at.all", 80, true},
        {"a.test, *", "b.test", 80, true},
        // exact host and domain suffix, with and without the leading dot
        {"example.com", "example.com", 80, true},
        {"example.com", "api.example.com", 80, true},
        {"example.com", "deep.api.example.com", 80, true},
        {"example.com", "badexample.com", 80, false},
        {"example.com", "example.com.evil.test", 80, false},
        {".example.com", "api.example.com", 80, true},
        {".example.com", "example.com", 80, true},
        {".example.com", "badexample.com", 80, false},
        {"*.example.com", "api.example.com", 80, true},
        {"api.example.com", "example.com", 80, false},
        {"EXAMPLE.com", "Api.Example.COM", 80, true},
        {"example.com.", "example.com", 80, true},
        {"example.com", "example.com.", 80, true},
        {"a.test,  example.com ,b.test", "example.com", 80, true},
        {",,", "example.com", 80, false},
        {".", "example.com", 80, false},
        // ports
        {"example.com:8080", "example.com", 8080, true},
        {"example.com:8080", "example.com", 80, false},
        {"example.com:x", "example.com", 80, false},
        {"example.com:99999", "example.com", 80, false},
        // IP addresses and networks
        {"127.0.0.1", "127.0.0.1", 80, true},
        {"127.0.0.1", "127.0.0.2", 80, false},
        {"127.0.0.1:9000", "127.0.0.1", 9000, true},
        {"127.0.0.1:9000", "127.0.0.1", 9001, false},
        {"10.0.0.0/8", "10.20.30.40", 80, true},
        {"10.0.0.0/8", "11.0.0.1", 80, false},
        {"192.168.1.0/24", "192.168.1.200", 80, true},
        {"192.168.1.0/24", "192.168.2.1", 80, false},
        {"10.0.0.0/33", "10.0.0.1", 80, false},
        {"0.0.0.0/0", "8.8.8.8", 80, true},
        {"127.0.0.1", "localhost", 80, false},
        {"::1", "::1", 80, true},
        {"[::1]", "::1", 80, true},
        {"[::1]:8080", "::1", 8080, true},
        {"[::1]:8080", "::1", 80, false},
        {"fe80::/10", "fe80::1234", 80, true},
        {"fe80::/10", "fec0::1", 80, false},
        {"::1", "127.0.0.1", 80, false},
        {"[::1", "::1", 80, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(no_proxy_matches(c.no_proxy, c.host, c.port), c.exempt)
            << "NO_PROXY=\"" << c.no_proxy << "\" host " << c.host << " port " << c.port;
    }
}

}  // namespace
}  // namespace orvel::http
