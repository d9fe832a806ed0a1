#include "http/local_caller.hpp"

#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "core/text.hpp"

namespace orvel::http {

namespace {

// "localhost", a loopback IPv4 literal, or a bracketed loopback IPv6 one: the
// names that can only ever mean this PC, whatever a resolver says.
bool is_loopback_name(std::string_view name) {
    if (name == "localhost") return true;
    // A zone ("[fe80::1%lo]") names an interface, not an address of its own.
    if (name.find('%') != std::string_view::npos) return false;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
        if (name.find(':') == std::string_view::npos) return false;  // "[127.0.0.1]" is no URL's host
    } else if (name.find(':') != std::string_view::npos) {
        return false;  // an IPv6 literal without brackets is a name with a port in it
    }
    return is_loopback_address(std::string(name));
}

// Whether `host` names this PC's loopback and the port the request came in on.
bool names_loopback_port(std::string_view host, std::uint16_t port) {
    // The last colon after a closing bracket, or the only one, starts the port.
    auto colon = host.rfind(':');
    auto bracket = host.rfind(']');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
        // A client leaves out the port the scheme implies.
        return port == 80 && is_loopback_name(host);
    }
    return is_loopback_name(host.substr(0, colon)) && host.substr(colon + 1) == std::to_string(port);
}

}  // namespace

bool is_loopback_address(const std::string& text) {
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(text, error);
    if (error) return false;
    if (address.is_v4()) return address.to_v4().is_loopback();
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
}

bool is_local_caller(const Request& request) {
    // The bridge header counts whatever its value, even an empty or unreadable one.
    return is_loopback_address(request.peer_address) && !request.headers.has("x-orvel-bridge-client");
}

bool was_passed_on(const Headers& headers) {
    return headers.has("via") || headers.has("forwarded") || headers.has("x-forwarded-for");
}

bool is_local_agent(const Request& request) {
    if (!is_local_caller(request) || request.headers.has("origin") || was_passed_on(request.headers)) return false;
    auto host = request.headers.get("host");
    if (!host) return false;
    return names_loopback_port(to_lower_ascii(*host), request.local_port);
}

}  // namespace orvel::http
