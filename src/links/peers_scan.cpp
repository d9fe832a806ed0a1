/*
 * Finds other PCs by opening a TCP connection to the neighbours of this PC's private IPv4
 * addresses and asking those that accept for their greeting over HTTP. peers_scan runs the steps
 * in order: adapter addresses become candidates, candidates become hits, and hits become results
 * once their greeting is read. Probing is parallel, by workers that share one ProbeWork, while
 * greetings go one after another. A failed probe or greeting only leaves that address out.
 */
#include "links/peers_scan.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/json_io.hpp"
#include "core/own_strand.hpp"
#include "core/text.hpp"
#include "app/settings_store.hpp"
#include "http/client.hpp"
#include "links/machines.hpp"
#include "links/peers.hpp"

namespace orvel {
namespace {

// 172.17 to 172.31 are mostly the bridges of container engines on this very
// PC: scanning them finds nothing but costs a /24 each.
bool scanned_network(const std::array<std::uint8_t, 4>& ip) {
    return ip[0] == 10 || (ip[0] == 172 && ip[1] == 16) || (ip[0] == 192 && ip[1] == 168);
}

class SystemScanProber final : public ScanProber {
public:
    Result<std::vector<platform::AdapterAddress>> adapters() override { return platform::adapter_addresses(); }

    Task<std::optional<ProbeHit>> probe(std::string candidate, std::uint16_t port,
                                        std::chrono::milliseconds limit) override {
        // Awaited into a named local, never inside the condition: g++ 12
        // builds `if (!co_await ...)` wrong, and with two probes in flight
        // one of them resumed into a frame that was no longer its own.
        const bool connected = co_await tcp_connects(candidate, port, limit);
        if (!connected) co_return std::nullopt;
        // The hit says where the connection was accepted, which is the candidate itself here;
        // another prober may answer with a different address, so peers_scan builds its URL from
        // the hit.
        co_return ProbeHit{candidate, port};
    }
};

// Shared by the workers of one probe_candidates call. `candidates` is filled before they start and
// not changed after, so they read it without `lock`, which guards `open`.
struct ProbeWork {
    std::vector<std::string> candidates;
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::vector<ProbeHit> open;
};

// One of the probes in flight: takes the next candidate until none is left.
Task<void> probe_worker(std::shared_ptr<ScanProber> prober, std::shared_ptr<ProbeWork> work, std::uint16_t port) {
    for (;;) {
        // The atomic step gives each index to one worker only. `next` runs past the end, once for
        // each worker that stops: 3 candidates and 3 workers leave it at 6.
        const std::size_t i = work->next.fetch_add(1);
        if (i >= work->candidates.size()) co_return;
        auto hit = co_await prober->probe(work->candidates[i], port, k_probe_limit);
        if (!hit) continue;
        // Taken after the await and held just for the push: a coroutine may resume on another
        // thread, and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard held(work->lock);
        work->open.push_back(std::move(*hit));
    }
}

// The greeting of one open address as a found PC; none when it isn't one.
std::optional<ScanResult> greeting_result(const http::ClientResponse& answer, const ProbeHit& hit) {
    auto body = http::parse_json_text(answer.body);
    if (!body || !body->is_object()) return std::nullopt;
    auto pc = body->find("pc");
    auto name = body->find("name");
    if (pc == body->end() || !pc->is_string() || name == body->end() || !name->is_string()) return std::nullopt;
    std::uint64_t port = hit.port;
    auto given = body->find("port");
    // The port in the greeting wins over the probed one: a hit on port 8000 whose greeting says
    // 9000 gets a reach ending in ":9000". A missing, negative or non-integer port keeps the
    // probed one.
    if (given != body->end() && given->is_number_unsigned()) port = given->get<std::uint64_t>();
    return ScanResult{pc->get<std::string>(), without_controls(name->get<std::string>()),
                      fmt::format("{}:{}", hit.address, port), false};
}

}  // namespace

nlohmann::ordered_json scan_result_json(const ScanResult& result) {
    // An ordered_json keeps its keys as inserted, so the order of these assignments is the order
    // in the output.
    nlohmann::ordered_json out;
    out["pc"] = result.pc;
    out["name"] = result.name;
    out["reach"] = result.reach;
    out["waiting"] = result.waiting;
    return out;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        // Stopping after four digits keeps `value` at 9999 or less, so it can't overflow, and
        // still shows that a part is too long. "0" passes, while "01" fails on its leading zero.
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9')
            value = value * 10 + unsigned(text[digits++] - '0');
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0')) return std::nullopt;
        out[part] = static_cast<std::uint8_t>(value);
        text.remove_prefix(digits);
    }
    if (!text.empty()) return std::nullopt;
    return out;
}

std::vector<std::string> scan_candidates(const std::vector<platform::AdapterAddress>& adapters) {
    std::vector<std::string> candidates;
    std::set<std::array<std::uint8_t, 3>> seen;
    for (const auto& adapter : adapters) {
        if (adapter.ipv6) continue;
        auto ip = parse_ipv4(adapter.address);
        if (!ip || !scanned_network(*ip)) continue;
        if (!seen.insert({(*ip)[0], (*ip)[1], (*ip)[2]}).second) continue;
        for (unsigned last = 1; last <= 254; ++last) {
            if (last == (*ip)[3]) continue;
            candidates.push_back(fmt::format("{}.{}.{}.{}", (*ip)[0], (*ip)[1], (*ip)[2], last));
        }
    }
    return candidates;
}

Task<bool> tcp_connects(std::string address, std::uint16_t port, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address_v4(address, ec);
    if (ec) co_return false;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex, limit);
    const asio::ip::tcp::endpoint target(ip, port);
    // as_tuple hands errors back as values. `||` waits for the first side that doesn't throw, so a
    // throwing refusal would be held until the timer ran out; this way it ends the race at once.
    auto connected = socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
    auto limit_passed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The side that loses is cancelled, and both have finished before this resumes, so neither
    // still uses the local socket or timer.
    auto outcome = co_await (std::move(connected) || std::move(limit_passed));
    // The timer winning means the limit passed; the socket closes as it goes.
    if (outcome.index() != 0) co_return false;
    auto [error] = std::get<0>(outcome);
    co_return !error;
}

std::shared_ptr<ScanProber> system_scan_prober() { return std::make_shared<SystemScanProber>(); }

Task<std::vector<ProbeHit>> probe_candidates(std::shared_ptr<ScanProber> prober, std::vector<std::string> candidates,
                                             std::uint16_t port) {
    auto work = std::make_shared<ProbeWork>();
    work->candidates = std::move(candidates);
    // A short list starts one worker per candidate, and an empty one starts none. 506 candidates
    // get 256 workers, which take the other 250 as they come free.
    const std::size_t workers = std::min(k_probes_in_flight, work->candidates.size());
    std::vector<Task<void>> probes;
    probes.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) probes.push_back(probe_worker(prober, work, port));
    co_await run_all(std::move(probes));
    std::lock_guard held(work->lock);
    co_return work->open;
}

Task<std::vector<ScanResult>> peers_scan(LinksDeps deps, std::shared_ptr<ScanProber> prober) {
    // One snapshot serves the whole scan, so the port probed and the PC id compared further down
    // come from the same settings.
    const auto settings = deps.settings->snapshot();
    auto adapters = prober->adapters();
    auto candidates = scan_candidates(adapters ? *adapters : std::vector<platform::AdapterAddress>{});
    auto open = co_await probe_candidates(prober, std::move(candidates), settings.port);

    auto read = [known = deps.machines] { return known->read(); };
    const auto machines = co_await run_blocking(std::move(read));
    // A copy taken before the greetings: a welcome that arrives while they run doesn't change
    // `waiting` in this scan's results.
    const auto asked = deps.links->asked();
    std::vector<ScanResult> found;
    for (const ProbeHit& hit : open) {
        http::ClientRequest greeting;
        greeting.url = fmt::format("http://{}:{}/v1/orvel/peer/hello", hit.address, hit.port);
        greeting.timeout = k_greeting_limit;
        auto answer = co_await send_bounded(deps.client, std::move(greeting), k_peer_answer_limit);
        if (!answer) continue;
        auto result = greeting_result(*answer, hit);
        if (!result || result->pc == settings.pc_id) continue;
        const bool known = std::any_of(machines.begin(), machines.end(),
                                       [&](const Machine& m) { return m.reach == result->reach; });
        if (known) continue;
        result->waiting = asked.contains(result->pc);
        found.push_back(std::move(*result));
    }
    co_return found;
}

}  // namespace orvel
