#pragma once
// The completion token the Beast and socket code of this folder awaits with:
// an operation's error comes back as a value beside its result, never thrown.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace orvel::http {

inline constexpr auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);

// A non-blocking call that found nothing to do yet.
inline bool not_yet(const boost::system::error_code& ec) {
    return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace orvel::http
