// Which outside addresses are placeholders that no look-up can answer.

#include <gtest/gtest.h>

#include "core/placeholder_host.hpp"

namespace orvel {
namespace {

TEST(PlaceholderAddress, OnlyTheReservedInvalidNamesArePlaceholders) {
    const struct {
        const char* address;
        bool placeholder;
    } cases[] = {
        {"https://relay.orvel.invalid/bridge", true},
        {"wss://relay.orvel.invalid/bridge/desktop?id=abc", true},
        {"https://downloads.orvel.invalid/downloads/desktop.json", true},
        {"pair.orvel.invalid", true},
        {"HTTPS://RELAY.ORVEL.INVALID:443/bridge", true},
        {"https://relay.orvel.invalid./bridge", true},
        {"https://user:pw@relay.orvel.invalid", true},
        {"http://invalid", true},
        // Only the last label counts, and only whole.
        {"https://invalid.example.com/bridge", false},
        {"https://relay.notinvalid/bridge", false},
        {"https://relay.invalid.example/x", false},
        {"https://example.com/relay.invalid", false},
        {"https://example.com/?next=relay.invalid", false},
        {"https://relay.example.com@evil.invalid", true},
        {"https://relay.orvel.example/bridge", false},
        {"http://127.0.0.1:8787", false},
        {"http://[::1]:8787", false},
        {"", false},
    };
    // Every row is checked on this one line, so the streamed address is what tells which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(is_placeholder_address(c.address), c.placeholder) << c.address;
}

}  // namespace
}  // namespace orvel
