#include "http/local_caller.hpp"

#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "core/text.hpp"

namespace orvel::http {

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

bool is_local_agent(const Request& request) {
    if (!is_local_caller(request) || request.headers.has("origin")) return false;
    auto host = request.headers.get("host");
    if (!host) return false;
    std::string name = to_lower_ascii(*host);
    std::string port = std::to_string(request.local_port);
    for (std::string_view loopback : {"127.0.0.1", "localhost", "[::1]"}) {
        if (name == std::string(loopback) + ":" + port) return true;
        // A client leaves out the port the scheme implies.
        if (request.local_port == 80 && name == loopback) return true;
    }
    return false;
}

}  // namespace orvel::http
