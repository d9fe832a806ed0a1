/*
 * Builds what a phone needs to reach this PC: a link that carries the id and access code, and a
 * sorted list of local addresses. Each adapter entry is first filtered and labelled by its IPv4
 * range, then the list is sorted by kind and turned into JSON without the kind.
 */
#include "commands/pairing.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/settings.hpp"
#include "links/peers_scan.hpp"

namespace orvel {

// Id and code follow the "#", and browsers don't send that part of an address to the server.
std::string pairing_link(const Endpoints& endpoints, const Settings& settings) {
    return fmt::format("https://{}/app/#id={}&code={}", endpoints.pairing_host, settings.pc_id,
                       settings.access_code);
}

namespace {

std::optional<PairingAddress> pairing_address(const platform::AdapterAddress& entry, std::uint16_t port) {
    if (entry.ipv6) return std::nullopt;
    auto ip = parse_ipv4(entry.address);
    if (!ip) return std::nullopt;
    const auto a = (*ip)[0], b = (*ip)[1];
    if (a == 127 || (a == 169 && b == 254)) return std::nullopt;
    PairingAddress out;
    out.url = fmt::format("http://{}:{}/v1", entry.address, port);
    if (a == 100 && b >= 64 && b <= 127) {
        out.label = std::string(k_tailscale_label);
        out.kind = PairingAddress::Kind::tailscale;
    } else if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) {
        out.label = fmt::format("Home network ({})", entry.adapter);
        out.kind = PairingAddress::Kind::home;
    } else {
        out.label = entry.adapter;
        out.kind = PairingAddress::Kind::other;
    }
    return out;
}

}  // namespace

std::vector<PairingAddress> pairing_addresses(const std::vector<platform::AdapterAddress>& adapters,
                                              std::uint16_t port) {
    std::vector<PairingAddress> out;
    for (const auto& entry : adapters)
        if (auto address = pairing_address(entry, port)) out.push_back(std::move(*address));
    // Compares the enum's numbers, so reordering `Kind` reorders the list. A stable sort keeps the
    // adapters' order within a kind.
    std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.kind < y.kind; });
    return out;
}

nlohmann::ordered_json pairing_addresses_json(const std::vector<PairingAddress>& addresses) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& a : addresses) {
        nlohmann::ordered_json item;
        item["url"] = a.url;
        item["label"] = a.label;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace orvel
