/*
 * Lists the base URLs under which this PC can be reached on its local networks, by filtering the
 * adapters' IPv4 addresses, and answers them together with the PC id.
 */
#include "links/peers_where.hpp"

#include <fmt/format.h>

#include "core/json_io.hpp"
#include "api/guard.hpp"
#include "app/settings_store.hpp"
#include "links/peers_scan.hpp"

namespace orvel {
namespace {

bool is_private(const std::array<std::uint8_t, 4>& ip) {
    return ip[0] == 10 || (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) || (ip[0] == 192 && ip[1] == 168);
}

}  // namespace

std::vector<std::string> lan_addresses(const std::vector<platform::AdapterAddress>& adapters, std::uint16_t port,
                                       bool shared_range) {
    std::vector<std::string> out;
    for (const auto& adapter : adapters) {
        if (adapter.ipv6) continue;
        auto ip = parse_ipv4(adapter.address);
        const bool shared = shared_range && ip && (*ip)[0] == 100 && (*ip)[1] >= 64 && (*ip)[1] <= 127;
        if (ip && (is_private(*ip) || shared)) out.push_back(fmt::format("http://{}:{}/v1", adapter.address, port));
    }
    return out;
}

Task<http::Reply> get_where(LinksDeps deps, http::Request) {
    auto settings = deps.settings->snapshot();
    auto adapters = platform::adapter_addresses();
    // `shared_range` keeps its default here, so 100.64/10 addresses stay out of this answer.
    // Unreadable adapters give an empty list, still with status 200.
    auto addresses = adapters ? lan_addresses(*adapters, settings.port) : std::vector<std::string>{};
    co_return http::json_response(200, nlohmann::json{{"addresses", addresses}, {"pc_id", settings.pc_id}});
}

}  // namespace orvel
