#pragma once
// What each subsystem writes its routes with: a row of the route table, who
// may call it, and the handler's hold on what it works with. Each subsystem
// adds its own rows (add_<subsystem>_routes); the program puts them together.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/api.hpp"
#include "api/guard.hpp"

namespace orvel {


using RouteTable = std::vector<http::Route>;

namespace routes {

// Each row says who may call it: the router checks that before the handler runs.
inline http::Route row(std::string method, std::string path, http::Access access, http::Handler handler,
                       http::RouteOptions options = {}) {
    return {std::move(method), std::move(path), std::move(handler), std::move(options), access};
}

// A handler given its first argument (the state, or what the handler works
// with) on every call.
template <class Held>
http::Handler with(Held held, Task<http::Reply> (*handler)(Held, http::Request)) {
    return [held = std::move(held), handler](http::Request request) { return handler(held, std::move(request)); };
}

// A handler given two things it works with on every call.
template <class First, class Second>
http::Handler with(First first, Second second, Task<http::Reply> (*handler)(First, Second, http::Request)) {
    return [first = std::move(first), second = std::move(second), handler](http::Request request) {
        return handler(first, second, std::move(request));
    };
}

inline constexpr http::Access open{http::Caller::anyone, "Orvel Desktop"};
inline constexpr http::Access pairing{http::Caller::pairing_phone, labels::my_devices};
constexpr http::Access phone(std::string_view label) { return {http::Caller::phone, label}; }
// Files from the person's other PCs; linking finishes through here too.
constexpr http::Access from_pc(std::string_view label) { return {http::Caller::linked_pc, label}; }

}  // namespace routes
}  // namespace orvel
