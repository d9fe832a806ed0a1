#pragma once
// Descriptors that programs we start must never inherit.

#include <cstddef>

namespace orvel::platform {

// Marks an open descriptor close-on-exec. Libraries that open sockets without
// asking for it (Asio's acceptor and connects, curl's connections) hand theirs
// here at once, so a child started from any thread doesn't hold our listener
// or a phone's connection open. A failure is ignored: the process runner
// closes everything above the standard streams in the child as well.
void keep_from_children(int fd);

// Takes a connection that waits on the listening socket `listener`, its
// descriptor kept from children from the start (one step instead of two).
// The new descriptor, or -1 with `error` set to the system's error number.
// `address` receives the peer's address: `length` holds its room before and
// its size after.
int accept_kept_from_children(int listener, void* address, std::size_t& length, int& error);

// True when `error`, from accept_kept_from_children, belongs to the one
// connection that was waiting rather than to the listener: a connection the
// peer gave up on, a network error of it that the system passes on (the
// network going down under a Wi-Fi drop, a host gone unreachable), a refusal
// by a firewall, or a signal. The listener takes the next connection.
bool is_passing_accept_error(int error);

// Closes a socket that no library owns any more (one handed back by curl, or
// one taken out of Asio that could not be handed on); 0 when closed.
int close_socket(int fd);

}  // namespace orvel::platform
