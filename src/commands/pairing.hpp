#pragma once
// Pairing a phone with this PC: the pairing link the phone scans, and the
// PC's addresses that a person may type instead.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/adapters.hpp"
#include "app/endpoints.hpp"

namespace orvel {

struct Settings;

// "https://{pairing host}/app/#id={pc_id}&code={access_code}", both inserted as they are.
std::string pairing_link(const Endpoints& endpoints, const Settings& settings);

// An address of this PC's local API that a phone may use.
struct PairingAddress {
    enum class Kind { home = 0, tailscale = 1, other = 2 };
    std::string url;    // "http://{ipv4}:{port}/v1"
    std::string label;
    Kind kind = Kind::other;  // orders the list only

    bool operator==(const PairingAddress&) const = default;
};

inline constexpr std::string_view k_tailscale_label = "Tailscale: works anywhere your phone is on Tailscale";

// The IPv4 addresses of `adapters` but loopback and link-local, home
// networks first, then Tailscale, then the rest, each group in listing order.
std::vector<PairingAddress> pairing_addresses(const std::vector<platform::AdapterAddress>& adapters,
                                              std::uint16_t port);

// {"url", "label"} for each, in order.
nlohmann::ordered_json pairing_addresses_json(const std::vector<PairingAddress>& addresses);

}  // namespace orvel
