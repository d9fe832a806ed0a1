#pragma once
// The local ends of this program's own connections to loopback addresses.
// The server leaves a connection out of its per-address share when its peer
// is one of them: the relay bridge replays every phone request from
// 127.0.0.1, and a local program holding that address's share must not cut
// the phone off, nor keep the window from reaching its own server.
//
// It can't be faked: each end is bound before it connects, and while the
// connection is open no other socket may take that address and port. An end
// is taken out before its socket closes, so a later socket given the same
// port is never mistaken for ours.

#include <cstddef>
#include <memory>
#include <set>

#include <boost/asio/ip/tcp.hpp>

#include "core/guarded.hpp"

namespace orvel::http {

class OwnConnections {
public:
    using Endpoint = boost::asio::ip::tcp::endpoint;

    void add(const Endpoint& local_end);
    void remove(const Endpoint& local_end);
    bool contains(const Endpoint& peer) const;
    std::size_t size() const;

private:
    Guarded<std::set<Endpoint>> m_ends;
};

// One registered end, taken out when `release` is called or the holder goes.
class OwnConnection {
public:
    OwnConnection() = default;
    OwnConnection(std::shared_ptr<OwnConnections> registry, OwnConnections::Endpoint local_end);
    OwnConnection(OwnConnection&& other) noexcept;
    OwnConnection& operator=(OwnConnection&& other) noexcept;
    ~OwnConnection() { release(); }

    void release();

private:
    std::shared_ptr<OwnConnections> m_registry;
    OwnConnections::Endpoint m_end;
};

}  // namespace orvel::http
