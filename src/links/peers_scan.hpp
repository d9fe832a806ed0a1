#pragma once
// Finding other PCs that run the program on the private networks this PC is
// on: every neighbour address of each private /24 is probed on this PC's own
// API port, and each one that accepts is asked for its greeting.
//
// What is probed goes through a ScanProber, so that tests map the candidates
// onto loopback ports and never send a packet to a real network.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/result.hpp"
#include "platform/adapters.hpp"
#include "links/deps.hpp"

namespace orvel {

// One PC the scan found.
struct ScanResult {
    std::string pc;     // its PC id, as its greeting gave it
    std::string name;   // its name, as its greeting gave it (control characters dropped)
    std::string reach;  // "address:port"
    bool waiting = false;  // this PC asked it to link and no welcome came yet

    bool operator==(const ScanResult&) const = default;
};

// Keys in the order pc, name, reach, waiting.
nlohmann::ordered_json scan_result_json(const ScanResult& result);

inline constexpr std::size_t k_probes_in_flight = 256;
inline constexpr auto k_probe_limit = std::chrono::milliseconds(500);
inline constexpr auto k_greeting_limit = std::chrono::seconds(3);

// Dotted decimal IPv4 only: four numbers 0 to 255, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);

// The neighbours to probe, in order: for each private IPv4 address (10/8,
// 172.16/16, 192.168/16) the first met of its /24, the other 253 addresses
// 1 to 254 of that /24. IPv6 addresses are passed over.
std::vector<std::string> scan_candidates(const std::vector<platform::AdapterAddress>& adapters);

// Where a probed candidate accepted the connection.
struct ProbeHit {
    std::string address;
    std::uint16_t port = 0;
};

class ScanProber {
public:
    virtual ~ScanProber() = default;
    // The adapters' addresses; a failure is scanned as none.
    virtual Result<std::vector<platform::AdapterAddress>> adapters() = 0;
    // Opens a TCP connection to `candidate` on `port` within `limit` and
    // closes it again: where it answered, or none.
    virtual Task<std::optional<ProbeHit>> probe(std::string candidate, std::uint16_t port,
                                                std::chrono::milliseconds limit) = 0;
};

// True when a TCP connection to `address` (IPv4) and `port` comes up within
// `limit`; it is closed at once.
Task<bool> tcp_connects(std::string address, std::uint16_t port, std::chrono::milliseconds limit);

// The system's adapters and real TCP probes.
std::shared_ptr<ScanProber> system_scan_prober();

// The candidates that accepted, in the order their probes finished; at most
// 256 probes are in flight at once.
Task<std::vector<ProbeHit>> probe_candidates(std::shared_ptr<ScanProber> prober, std::vector<std::string> candidates,
                                             std::uint16_t port);

// The whole scan: probes, then greetings one at a time (3 s each), leaving
// out this PC itself and the PCs already known at that reach. Never fails.
Task<std::vector<ScanResult>> peers_scan(LinksDeps deps, std::shared_ptr<ScanProber> prober);

}  // namespace orvel
