#include "http/local_caller.hpp"

#include <boost/asio/ip/address.hpp>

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

}  // namespace orvel::http
