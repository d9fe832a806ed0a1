#pragma once
// Where the phone can reach this PC on the local network (the order of the
// phone's file lists is in files_rules.hpp).

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "http/api.hpp"
#include "links/deps.hpp"
#include "platform/adapters.hpp"

namespace orvel {

// "http://{address}:{port}/v1" for each IPv4 address in 10/8, 172.16/12 or
// 192.168/16 (and with `shared_range` in 100.64/10, which carrier and mesh
// networks hand out), in the adapters' order.
std::vector<std::string> lan_addresses(const std::vector<platform::AdapterAddress>& adapters, std::uint16_t port,
                                       bool shared_range = false);

// GET /v1/orvel/where: {addresses, pc_id}.
Task<http::Reply> get_where(LinksDeps deps, http::Request request);

}  // namespace orvel
