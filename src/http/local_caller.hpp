#pragma once

#include <string>

#include "http/api.hpp"

namespace orvel::http {

// IPv4 127.0.0.0/8, IPv6 ::1, and 127.x.y.z written as an IPv4-mapped IPv6 address.
bool is_loopback_address(const std::string& text);

// A program on this PC: the TCP peer is a loopback address and the request
// didn't come through the relay bridge, which replays relayed requests from
// loopback but always marks them with `x-orvel-bridge-client`.
bool is_local_caller(const Request& request);

// Whether a proxy says it passed the request on (`Via`, `Forwarded` or
// `X-Forwarded-For`, whatever their values): it then speaks for someone
// else, wherever it runs.
bool was_passed_on(const Headers& headers);

// A command-line agent on this PC: a local caller whose request carries no
// `Origin`, was passed on by no proxy, and names a loopback address of this
// PC (127.x.y.z, [::1]) or "localhost", with the port the request arrived on,
// as `Host`. A web page open on this PC can reach loopback too, but its
// browser always sends an `Origin` with a POST and the page's own host, which
// keeps pages (and rebinding tricks) out; a proxy on this PC (ours for the
// media tools among them) marks what it passes on, which keeps its callers out.
bool is_local_agent(const Request& request);

}  // namespace orvel::http
