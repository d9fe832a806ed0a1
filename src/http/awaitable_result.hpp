#pragma once
// The completion token the Beast and socket code of this folder awaits with:
// an operation's error comes back as a value beside its result, never thrown.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvel::http {

inline constexpr auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace orvel::http
