/*
 * Keeps the set of registered socket ends that contains() checks a peer against. An OwnConnection
 * adds its end when built and removes it once, on release or destruction; it shares ownership of
 * the registry, which therefore outlives the ends held in it.
 */
#include "http/own_connections.hpp"

#include <utility>

namespace orvel::http {

void OwnConnections::add(const Endpoint& local_end) {
    m_ends.with([&](std::set<Endpoint>& ends) { ends.insert(local_end); });
}

void OwnConnections::remove(const Endpoint& local_end) {
    m_ends.with([&](std::set<Endpoint>& ends) { ends.erase(local_end); });
}

bool OwnConnections::contains(const Endpoint& peer) const {
    Endpoint end = peer;
    // A dual-stack listener sees an IPv4 peer in its IPv6 form.
    if (peer.address().is_v6() && peer.address().to_v6().is_v4_mapped())
        end = Endpoint(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.address().to_v6()),
                       peer.port());
    return m_ends.with([&](const std::set<Endpoint>& ends) { return ends.count(end) > 0; });
}

std::size_t OwnConnections::size() const {
    return m_ends.with([](const std::set<Endpoint>& ends) { return ends.size(); });
}

OwnConnection::OwnConnection(std::shared_ptr<OwnConnections> registry, OwnConnections::Endpoint local_end)
    : m_registry(std::move(registry)), m_end(std::move(local_end)) {
    if (m_registry) m_registry->add(m_end);
}

// Emptying the source keeps its destructor from removing an end that now belongs to this holder.
OwnConnection::OwnConnection(OwnConnection&& other) noexcept
    : m_registry(std::exchange(other.m_registry, nullptr)), m_end(other.m_end) {}

OwnConnection& OwnConnection::operator=(OwnConnection&& other) noexcept {
    if (this != &other) {
        // Must come before m_end is overwritten, or the old end would stay registered.
        release();
        m_registry = std::exchange(other.m_registry, nullptr);
        m_end = other.m_end;
    }
    return *this;
}

void OwnConnection::release() {
    // Clearing m_registry first makes a second call do nothing.
    if (auto registry = std::exchange(m_registry, nullptr)) registry->remove(m_end);
}

}  // namespace orvel::http
