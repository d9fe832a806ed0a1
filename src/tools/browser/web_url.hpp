#pragma once
// The scheme and host of a URL, read as browsers read them (the WHATWG URL
// Standard): "HTTP://Shop.Example.com:8080/x" has the host "shop.example.com",
// "http://0x7f.1/" the host "127.0.0.1", "http://Bücher.de" the host
// "xn--bcher-kva.de". A job's site scope is checked against the host Chrome
// will visit, so the two must agree on every spelling of it.

#include <optional>
#include <string>
#include <string_view>

namespace orvel {

struct WebUrlHost {
    std::string scheme;  // lower case, without ":"
    // Serialised: a domain in its ASCII form, an IPv4 address in dotted
    // decimal, an IPv6 address compressed and in brackets; an opaque host of
    // another scheme as written (percent-encoded). Empty when the URL has none.
    std::string host;
};

// None when a browser would refuse the URL (no scheme, a bad host or port).
std::optional<WebUrlHost> parse_web_url_host(std::string_view input);

// The host parser alone, for a special scheme's host (percent-decoded, IDNA,
// IPv4 and IPv6 forms); none for a host a browser refuses.
std::optional<std::string> parse_web_host(std::string_view input);

}  // namespace orvel
