/*
 * Walks the system's interface list once and turns each IPv4 or IPv6 address of an interface that
 * is up into text, in the list's order.
 */
#include "platform/adapters.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "core/files.hpp"

namespace orvel::platform {

Result<std::vector<AdapterAddress>> adapter_addresses() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return fail(system_error_text(errno));
    // Frees the whole list on every way out; the entries and their names point into it, so it must
    // outlive the loop.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);
    std::vector<AdapterAddress> out;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address is listed with a null ifa_addr, so this comes before the
        // family is read.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const int family = entry->ifa_addr->sa_family;
        const void* bytes = nullptr;
        if (family == AF_INET) bytes = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        else if (family == AF_INET6) bytes = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        else continue;  // link-layer entries carry no IP address
        if (::inet_ntop(family, bytes, text, sizeof text) == nullptr) continue;
        out.push_back({entry->ifa_name != nullptr ? entry->ifa_name : "", text, family == AF_INET6});
    }
    return out;
}

}  // namespace orvel::platform
