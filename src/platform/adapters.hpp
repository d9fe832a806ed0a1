#pragma once
// The PC's network adapters and the addresses they carry, in the order the
// system lists them.

#include <string>
#include <vector>

#include "core/result.hpp"

namespace orvel::platform {

struct AdapterAddress {
    std::string adapter;  // the adapter's name as the system shows it
    std::string address;  // "192.168.1.20", or for IPv6 "fe80::1"
    bool ipv6 = false;
};

// Every IPv4 and IPv6 address of every adapter that is up, loopback
// included; fails with the system's text when the list can't be read.
Result<std::vector<AdapterAddress>> adapter_addresses();

}  // namespace orvel::platform
