// The pairing link and picture, and the addresses a phone may type.

#include <gtest/gtest.h>

#include "commands/pairing.hpp"
#include "commands/qr_svg.hpp"
#include "unit/commands/command_fixture.hpp"
#include "unit/commands/qr_reader.hpp"

namespace orvel {
namespace {

using platform::AdapterAddress;

// Checks what a phone needs to reach this PC: the ordered list of typed addresses, the pairing
// link and its QR picture. The addresses are tested as a plain function over made-up adapters,
// while the picture goes through the dispatcher and is compared with pairing_link() for the
// current settings.
TEST(PairingAddresses, LabelAndOrderTheIpv4Addresses) {
    // The addresses sit on both sides of the range limits: 172.16 and 172.31 count as home network
    // but 172.15 and 172.32 don't, and 100.101 gets the Tailscale label while 100.63 and 100.128
    // keep their adapter's name.
    std::vector<AdapterAddress> adapters = {
        {"Ethernet", "172.15.0.1", false}, {"Ethernet", "172.16.0.1", false}, {"Tailscale", "100.101.102.103", false},
        {"Wi-Fi", "192.168.1.20", false},  {"Wi-Fi", "fe80::1", true},        {"Loopback", "127.0.0.1", false},
        {"Wi-Fi", "169.254.3.4", false},   {"VPN", "100.63.0.1", false},      {"VPN", "100.128.0.1", false},
        {"Ethernet", "172.31.255.1", false}, {"Ethernet", "172.32.0.1", false}, {"Lab", "10.0.0.7", false},
    };
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& a : pairing_addresses(adapters, 8787)) got.emplace_back(a.url, a.label);
    const std::string tailscale(k_tailscale_label);
    // Home networks come first, then Tailscale, then the rest, each group in input order. Twelve
    // adapters give nine rows, since the IPv6, loopback and 169.254 addresses are dropped.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"http://172.16.0.1:8787/v1", "Home network (Ethernet)"},
                       {"http://192.168.1.20:8787/v1", "Home network (Wi-Fi)"},
                       {"http://172.31.255.1:8787/v1", "Home network (Ethernet)"},
                       {"http://10.0.0.7:8787/v1", "Home network (Lab)"},
                       {"http://100.101.102.103:8787/v1", tailscale},
                       {"http://172.15.0.1:8787/v1", "Ethernet"},
                       {"http://100.63.0.1:8787/v1", "VPN"},
                       {"http://100.128.0.1:8787/v1", "VPN"},
                       {"http://172.32.0.1:8787/v1", "Ethernet"},
                   }));
    EXPECT_TRUE(pairing_addresses({{"lo", "127.0.0.1", false}, {"x", "::1", true}}, 8787).empty());
}

Settings paired_pc() {
    Settings s;
    s.pc_id = "k3x9m2q7";
    s.access_code = "orvel-abcd-efgh-jkmn";
    return s;
}

class PairQr : public test::CommandFixture {
public:
    PairQr() : CommandFixture(paired_pc()) {}
};

TEST_F(PairQr, IsThePairingLinkAndChangesWithTheCode) {
    // The id and code come after the #, a part of the address that browsers don't send to the
    // server.
    EXPECT_EQ(pairing_link(t.state->endpoints, t.state->settings().snapshot()),
              "https://" + t.state->endpoints.pairing_host + "/app/#id=k3x9m2q7&code=orvel-abcd-efgh-jkmn");
    auto first = call("pair_qr");
    ASSERT_TRUE(first && first->is_string());
    // The same settings must draw the identical picture, while a new access code must show in the
    // very next one, so a picture kept from before the change would fail here.
    EXPECT_EQ(*first, *call("pair_qr"));
    ASSERT_TRUE(call("new_access_code"));
    EXPECT_NE(*first, *call("pair_qr"));
}

TEST_F(PairQr, AReaderGetsThePairingLinkBack) {
    // Without the two programs the test fails here with the hint, instead of being skipped.
    ASSERT_TRUE(test::have_qr_readers()) << "zbar-tools and librsvg2-bin come with scripts/install-deps";
    auto svg = call("pair_qr");
    ASSERT_TRUE(svg);
    // decode_with_zbar() gives nullopt when drawing or reading fails, which never equals the link,
    // so those cases fail here too.
    EXPECT_EQ(test::decode_with_zbar(svg->get<std::string>()),
              pairing_link(t.state->endpoints, t.state->settings().snapshot()));
}

}  // namespace
}  // namespace orvel
