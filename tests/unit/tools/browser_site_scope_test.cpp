// Site entries and the URL scope check: the host a browser will visit must
// be the one the person approved, however the URL spells it.

#include <gtest/gtest.h>

#include "tools/browser/site_scope.hpp"
#include "tools/browser/web_url.hpp"

namespace orvel {
namespace {

// Pins which hosts a browser job may reach. A person's entry is reduced by `normalize_site` to a
// plain host, a wildcard or `*`; `url_in_scope` then compares a URL's host with the normalised
// entries, and `parse_web_url_host` reads that host as a browser would. The three must agree on
// one spelling, since a host written differently on either side would match wrongly or not at all.
// Each test is a table, and a failing row prints its input.
TEST(NormalizeSite, CleansUpOrRefusesEachEntry) {
    // 251 letters and the 4 bytes of `.com` make 255, the longest site accepted; one more letter
    // makes 256 and is refused.
    const std::string long_ok = std::string(251, 'a') + ".com";  // 255 bytes
    const std::string too_long = std::string(252, 'a') + ".com";
    // A wildcard needs at least two labels after the star: `*.co.uk` passes and `*.com` doesn't.
    // An entry with a scheme is read as a URL, so its port and path are dropped and `Bücher.de`
    // becomes punycode; a bare entry with a port or non-ASCII letters is refused. IPv4 addresses
    // are reduced to dotted decimal, while IPv6 hosts are refused as sites.
    struct Case {
        std::string entry;
        std::optional<std::string> site;
    } cases[] = {
        {"  Shop.Example.COM//  ", "shop.example.com"},
        {"*", "*"},
        {"*.Example.com", "*.example.com"},
        {"*.co.uk", "*.co.uk"},
        {"*.com", std::nullopt},
        {"*.", std::nullopt},
        {"localhost", std::nullopt},
        // A URL's host must be a site by the same rule, or the scope check
        // would never match it.
        {"http://localhost", std::nullopt},
        {"https://*.com", std::nullopt},
        {"https://*.Example.com/", "*.example.com"},
        {"http://*", "*"},
        {"*.exa mple.com", std::nullopt},
        {"*.bücher.de", std::nullopt},
        {"https://*.bücher.de", "*.xn--bcher-kva.de"},
        {"*.example.com://x", std::nullopt},
        {"HTTPS://Shop.Example.com/path/?q=1#f", "shop.example.com"},
        {"https://shop.example.com:8443/", "shop.example.com"},
        {"shop.example.com:8443", std::nullopt},
        {"127.0.0.1", "127.0.0.1"},
        {"http://0x7f.1/", "127.0.0.1"},
        {"http://[::FFFF:127.0.0.1]/", std::nullopt},
        {"http://[2001:DB8:0:0:1:0:0:1]", std::nullopt},
        {"http://[::1]", std::nullopt},
        {"https://Bücher.de", "xn--bcher-kva.de"},
        {"https://xn--bcher-kva.de", "xn--bcher-kva.de"},
        {"https://b%C3%BCcher.de/", "xn--bcher-kva.de"},
        {"BÜCHER.DE", std::nullopt},  // bare: only ASCII letters, digits, "-" and "."
        {"my_host.example.com", std::nullopt},
        {"http://", std::nullopt},
        {"http://a b.com", std::nullopt},
        {"http://1.2.3.256", std::nullopt},
        {"http://[::1", std::nullopt},
        {"", std::nullopt},
        {" / ", std::nullopt},
        {long_ok, long_ok},
        {too_long, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_site(c.entry), c.site) << c.entry;
        // The scope check normalises the stored site again: it must stay what was approved.
        if (c.site) {
            EXPECT_EQ(normalize_site(*c.site), c.site) << c.entry;
        }
    }
}

TEST(UrlInScope, CoversTheHostOnlyOverHttpAndHttps) {
    const std::vector<std::string> wildcard{"*.example.com"};
    const std::vector<std::string> exact{"sub.example.com"};
    const std::vector<std::string> parent{"example.com"};
    const std::vector<std::string> anything{"*"};
    struct Case {
        const std::vector<std::string>* sites;
        std::string url;
        bool in;
    } cases[] = {
        {&wildcard, "http://sub.example.com/x", true},
        {&wildcard, "https://example.com", true},
        {&wildcard, "https://a.b.example.com:444/", true},
        {&wildcard, "https://badexample.com", false},
        {&wildcard, "ftp://sub.example.com", false},
        {&exact, "http://sub.example.com", true},
        {&exact, "http://SUB.Example.com.", false},
        {&parent, "http://sub.example.com", false},
        {&parent, "https://user:pw@example.com:8080/?q", true},
        {&parent, "https://example.com@evil.test/", false},
        {&parent, "https:\\\\example.com\\x", true},
        {&anything, "https://anything.test", true},
        {&anything, "file:///etc/passwd", false},
        {&anything, "javascript:alert(1)", false},
        {&anything, "", false},
        {&anything, "not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_in_scope(*c.sites, c.url), c.in) << c.url;
    // Stored entries of any form are normalised again on each check.
    EXPECT_TRUE(url_in_scope({"  HTTPS://Example.com/ "}, "http://example.com/a"));
    EXPECT_TRUE(url_in_scope({"bad entry", "127.0.0.1"}, "http://0x7f000001/"));
    // No sites means nothing is allowed, not everything.
    EXPECT_FALSE(url_in_scope({}, "http://example.com"));
}

TEST(WebUrlHost, ReadsHostsAsBrowsersDo) {
    struct Case {
        std::string url;
        std::optional<std::string> host;
    } cases[] = {
        {"http://0x7f.1", "127.0.0.1"},
        {"http://2130706433", "127.0.0.1"},
        {"http://0177.0.0.1", "127.0.0.1"},
        {"http://1.2.3", "1.2.0.3"},
        {"http://4294967296", std::nullopt},
        {"http://0x", "0.0.0.0"},
        {"http://1.2.3.4.5", std::nullopt},
        {"http://foo.0x7g", "foo.0x7g"},
        {"http://a.1/", std::nullopt},
        {"http://[::]", "[::]"},
        {"http://[1:0:0:2::3:0]", "[1::2:0:0:3:0]"},
        {"http://[::127.0.0.1]", "[::7f00:1]"},
        {"http://[1:2:3:4:5:6:7:8:9]", std::nullopt},
        {"http://ex%41mple.com", "example.com"},
        {"http://ex%2Fample.com", std::nullopt},
        {"http://faß.de", "xn--fa-hia.de"},
        {" \thttp://ex\nam\tple.com \n", "example.com"},
        {"http://ex ample.com", std::nullopt},
        {"http://example.com:65536", std::nullopt},
        {"http://example.com:0000065535", "example.com"},
        {"http://@example.com", "example.com"},
        {"http://user@", std::nullopt},
        {"foo://Some.Host/x", "Some.Host"},
        {"mailto:someone@example.com", ""},
        {"file://localhost/etc", ""},
        {"1http://example.com", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_web_url_host(c.url);
        // A URL that parses without a host gives an empty string, as `mailto:` does, and this must
        // stay distinct from `nullopt`, which means the URL was refused.
        EXPECT_EQ(parsed ? std::optional<std::string>(parsed->host) : std::nullopt, c.host) << c.url;
    }
}

}  // namespace
}  // namespace orvel
