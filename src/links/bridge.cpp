// The relay bridge task and its connection.
//
// Everything of one live connection (its reader, its writer, its ticker and
// the in-flight table) runs on one strand, so the table and the outgoing
// queue need no locks; relayed requests run elsewhere and reach the queue by
// posting to that strand.

#include "links/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/activity_log.hpp"
#include "app/services.hpp"
#include "app/settings_store.hpp"
#include "core/clock.hpp"
#include "core/json_io.hpp"
#include "core/placeholder_host.hpp"
#include "core/text.hpp"
#include "http/api.hpp"
#include "http/websocket.hpp"

namespace orvel {

namespace {

using json = nlohmann::json;

constexpr std::int64_t k_silence_limit_ms = 70'000;
constexpr int k_backoff_limit = 30;
constexpr int k_replaced_wait_limit = 3600;

// The largest relay message read whole. A relayed request may carry a body up
// to the local server's limit (64 MiB = 67,108,864 bytes), which the frame
// holds in Base64: 4 characters per 3 bytes, so 89,478,488 characters. The
// rest of the frame (keys, id, path, method, client and headers) gets 1 MiB
// (1,048,576 bytes) besides: 90,527,064 bytes in all, about 86.3 MiB. A longer
// message ends only its own request.
constexpr std::uint64_t base64_size(std::uint64_t bytes) { return (bytes + 2) / 3 * 4; }
constexpr std::uint64_t k_relay_message_limit = base64_size(http::k_body_limit) + 1024 * 1024;
static_assert(k_relay_message_limit == 90'527'064);

bool is_current(BridgeControl& bridge, std::uint64_t generation) { return bridge.is_current(generation); }

// How one connection ended; each way has its own wait before the next try.
enum class EndKind {
    clean,      // the relay closed, or a newer task took over
    failed,     // anything else; `failure` says what
    replaced,   // another copy of the program uses this PC's id now
    id_taken,   // the relay refused us: the id belongs to another PC
};

struct ConnectionEnd {
    EndKind kind = EndKind::clean;
    std::string failure;  // logged and shown for `failed` and `id_taken`
};

ConnectionEnd clean_end() { return {EndKind::clean, {}}; }
ConnectionEnd failed(std::string text) { return {EndKind::failed, std::move(text)}; }

// Wakes one waiter; used on one strand only.
class Wakeup {
public:
    explicit Wakeup(asio::any_io_executor ex) : m_timer(ex, asio::steady_timer::time_point::max()) {}
    void notify() {
        m_pending = true;
        m_timer.cancel();
    }
    Task<void> wait() {
        while (!m_pending) co_await m_timer.async_wait(asio::as_tuple(asio::use_awaitable));
        m_pending = false;
    }

private:
    asio::steady_timer m_timer;
    bool m_pending = false;
};

// What leaves on the websocket, in the order it was queued.
struct Outgoing {
    enum class Kind { text, pong } kind = Kind::text;
    std::string data;
};

// One relayed request as the in-flight table sees it.
struct RelayTask {
    std::shared_ptr<http::StopSwitch> stop = std::make_shared<http::StopSwitch>();
    std::atomic<bool> finished{false};
};

// The state of one live connection; touched on its strand only.
struct Link {
    Link(asio::any_io_executor strand_, std::shared_ptr<http::WebSocket> socket_)
        : strand(strand_), socket(std::move(socket_)), outgoing_ready(strand_), ended(strand_),
          writer_done(strand_) {}

    // An empty item tells the writer that nothing more will come.
    void queue(std::optional<Outgoing> frame) {
        if (writer_gone) return;
        outgoing.push_back(std::move(frame));
        outgoing_ready.notify();
    }
    // The first end wins.
    void finish(ConnectionEnd how) {
        if (end) return;
        end = std::move(how);
        ended.notify();
    }
    bool over() const { return end.has_value(); }

    asio::any_io_executor strand;
    std::shared_ptr<http::WebSocket> socket;
    std::deque<std::optional<Outgoing>> outgoing;
    bool writer_gone = false;
    Wakeup outgoing_ready;
    std::map<std::string, std::shared_ptr<RelayTask>> in_flight;
    // Requests whose id came again: no "cancel" reaches them any more, but
    // they still end with the connection.
    std::vector<std::shared_ptr<RelayTask>> unlisted;
    std::optional<ConnectionEnd> end;
    Wakeup ended;
    Wakeup writer_done;
};

// The sending end a relayed request holds.
class LinkSender : public FrameSender {
public:
    explicit LinkSender(std::shared_ptr<Link> link) : m_link(std::move(link)) {}
    void send(std::string frame) override {
        asio::post(m_link->strand, [link = m_link, frame = std::move(frame)]() mutable {
            link->queue(Outgoing{Outgoing::Kind::text, std::move(frame)});
        });
    }

private:
    std::shared_ptr<Link> m_link;
};

// The one writer of the socket: frames and pongs in the order they were
// queued. Its close frame goes out without waiting for the relay's answer: a
// relay that has gone silent would not give one.
Task<void> bridge_writer(std::shared_ptr<Link> link) {
    for (;;) {
        if (link->outgoing.empty()) {
            co_await link->outgoing_ready.wait();
            continue;
        }
        std::optional<Outgoing> item = std::move(link->outgoing.front());
        link->outgoing.pop_front();
        if (!item) break;
        Result<void> sent;
        if (item->kind == Outgoing::Kind::pong) {
            sent = co_await link->socket->write_pong(std::move(item->data));
        } else {
            sent = co_await link->socket->write_text(std::move(item->data));
        }
        if (!sent) break;
    }
    link->writer_gone = true;
    link->outgoing.clear();
    co_await link->socket->close();
    link->writer_done.notify();
}

struct FinishedMark {
    std::shared_ptr<RelayTask> task;
    ~FinishedMark() { task->finished = true; }
};

Task<void> serve_relayed(BridgeDeps deps, std::shared_ptr<FrameSender> out, json frame,
                         std::shared_ptr<RelayTask> task) {
    FinishedMark mark{task};
    co_await relay_request(std::move(deps), std::move(out), std::move(frame), task->stop);
}

void start_relayed(const BridgeDeps& deps, const std::shared_ptr<Link>& link,
                   const asio::any_io_executor& relay_ex, json frame, const std::string& id) {
    auto task = std::make_shared<RelayTask>();
    spawn_task(relay_ex, serve_relayed(deps, std::make_shared<LinkSender>(link), std::move(frame), task),
               "relayed request");
    auto done = [](const std::shared_ptr<RelayTask>& t) { return t->finished.load(); };
    std::erase_if(link->in_flight, [&](const auto& entry) { return done(entry.second); });
    std::erase_if(link->unlisted, done);
    auto [it, inserted] = link->in_flight.try_emplace(id, task);
    if (!inserted) {
        link->unlisted.push_back(it->second);
        it->second = task;
    }
}

void handle_frame(const BridgeDeps& deps, const std::shared_ptr<Link>& link,
                  const asio::any_io_executor& relay_ex, const std::string& text) {
    RelayFrame read = read_relay_frame(text);
    switch (read.kind) {
    case RelayFrame::Kind::replaced:
        deps.log->info("Another copy of Orvel Desktop took over this PC, so this one stopped using the bridge");
        deps.bridge->set_status("Another copy of Orvel Desktop is using this PC");
        link->finish(ConnectionEnd{EndKind::replaced, {}});
        break;
    case RelayFrame::Kind::cancel:
        if (auto it = link->in_flight.find(read.id); it != link->in_flight.end()) {
            it->second->stop->stop();
            link->in_flight.erase(it);
        }
        break;
    case RelayFrame::Kind::request: start_relayed(deps, link, relay_ex, std::move(read.frame), read.id); break;
    case RelayFrame::Kind::ignored: break;
    }
}

// Collects the top-level "id" and "t" of a frame's start.
class FrameStartReader final : public nlohmann::json_sax<json> {
public:
    std::optional<std::string> id;
    std::optional<std::string> kind;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool string(string_t& text) override {
        if (m_depth == 1 && m_key == "id") id = text;
        else if (m_depth == 1 && m_key == "t") kind = text;
        else return value();
        m_key.clear();
        return true;
    }
    bool start_object(std::size_t) override { return enter(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool end_array() override { return leave(); }
    bool key(string_t& name) override {
        if (m_depth == 1) m_key = name;
        return true;
    }
    // The start ends mid-frame; what came before it stands.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // A key given twice counts with its last value, as in the whole frame:
    // one that isn't text leaves the id or kind unknown.
    bool value() {
        if (m_depth == 1) forget_key();
        return true;
    }
    void forget_key() {
        if (m_key == "id") id.reset();
        if (m_key == "t") kind.reset();
        m_key.clear();
    }
    bool enter() {
        if (m_depth == 0 && m_in_root) return false;
        if (m_depth == 1) forget_key();
        m_in_root = true;
        ++m_depth;
        return true;
    }
    bool leave() {
        if (--m_depth == 1) m_key.clear();
        return m_depth > 0;
    }

    int m_depth = 0;
    bool m_in_root = false;
    std::string m_key;
};

// A relay message over the limit: its request gets an "err" frame when the
// start of the message names it, and is dropped (and logged) when not.
void refuse_oversized(const BridgeDeps& deps, const std::shared_ptr<Link>& link,
                      const std::string& start) {
    const FrameStart seen = read_frame_start(start);
    if (seen.kind && *seen.kind != "req") return;  // no request, nothing to answer
    if (!seen.id) {
        deps.log->add("err", fmt::format("Bridge: dropped a relayed request of more than {} bytes; "
                                            "its id wasn't at the start of the message",
                                            k_relay_message_limit));
        return;
    }
    link->queue(Outgoing{Outgoing::Kind::text,
                         err_frame(*seen.id, fmt::format("request too large for the bridge (more than {} bytes)",
                                                           k_relay_message_limit))});
}

// Reads until the connection ends. Every result counts as traffic.
Task<void> read_frames(BridgeDeps deps, std::shared_ptr<Link> link,
                       asio::any_io_executor relay_ex, std::shared_ptr<std::atomic<std::int64_t>> last) {
    for (;;) {
        auto message = co_await link->socket->read();
        if (link->over()) co_return;
        last->store(deps.clock->steady_ms());
        if (!message) {
            link->finish(failed(message.error()));
            co_return;
        }
        if (message->kind == http::WsKind::closed) {
            link->finish(clean_end());
            co_return;
        }
        if (message->kind == http::WsKind::text) handle_frame(deps, link, relay_ex, message->data);
        if (message->kind == http::WsKind::too_big) refuse_oversized(deps, link, message->data);
    }
}

// Once a second (the first at once): a newer task ends this connection, and
// so does a relay that has been silent for too long. We send no pings of our
// own; the relay must.
Task<void> tick(BridgeDeps deps, std::uint64_t generation, std::shared_ptr<Link> link,
                std::shared_ptr<std::atomic<std::int64_t>> last) {
    for (;;) {
        if (link->over()) co_return;
        if (!is_current(*deps.bridge, generation)) {
            link->finish(clean_end());
            co_return;
        }
        if (deps.clock->steady_ms() - last->load() > k_silence_limit_ms) {
            link->finish(failed("no answer from the bridge"));
            co_return;
        }
        co_await deps.clock->wait_ms(1000);
    }
}

// Pings are read on the websocket's own strand, where the link may not exist
// yet; the link takes them once it does, and answers each through its queue,
// after whatever was queued before.
struct PingRoute {
    std::mutex lock;
    std::weak_ptr<Link> link;

    void deliver(std::string payload) {
        std::shared_ptr<Link> target;
        {
            std::lock_guard guard(lock);
            target = link.lock();
        }
        if (!target) return;
        asio::post(target->strand, [target, payload = std::move(payload)]() mutable {
            target->queue(Outgoing{Outgoing::Kind::pong, std::move(payload)});
        });
    }
};

// Serves a connection that is up, then winds it down.
Task<ConnectionEnd> serve_link(BridgeDeps deps, std::uint64_t generation,
                               std::shared_ptr<http::WebSocket> socket,
                               std::shared_ptr<std::atomic<std::int64_t>> last, asio::any_io_executor relay_ex,
                               std::shared_ptr<PingRoute> pings) {
    auto strand = co_await asio::this_coro::executor;
    // A task replaced while it was still connecting must not cover the newer
    // task's status (say "Off"); its first tick ends this connection.
    if (is_current(*deps.bridge, generation)) {
        deps.bridge->set_status("Connected");
        deps.log->info("Connected to the Orvel bridge: your phone can reach this PC from anywhere");
    }
    auto link = std::make_shared<Link>(strand, socket);
    {
        std::lock_guard guard(pings->lock);
        pings->link = link;
    }
    last->store(deps.clock->steady_ms());
    spawn_task(strand, bridge_writer(link), "bridge writer");
    spawn_task(strand, read_frames(deps, link, relay_ex, last), "bridge reader");
    spawn_task(strand, tick(deps, generation, link, last), "bridge ticker");
    co_await link->ended.wait();

    for (auto& [id, task] : link->in_flight) task->stop->stop();
    for (auto& task : link->unlisted) task->stop->stop();
    link->in_flight.clear();
    link->unlisted.clear();
    link->queue(std::nullopt);
    co_await link->writer_done.wait();
    socket->abort();  // ends the reader's pending read, whatever the relay does
    if (is_current(*deps.bridge, generation)) deps.bridge->set_status("Reconnecting…");
    co_return *link->end;
}

// One connection attempt, and its service when it comes up.
Task<ConnectionEnd> run_connection(BridgeDeps deps, std::uint64_t generation) {
    const Settings settings = deps.settings->snapshot();
    auto address = http::parse_ws_address(bridge_connection_address(settings));
    if (!address) co_return failed(address.error());
    if (!http::valid_header_value(settings.pc_secret)) co_return failed("bad secret");
    if (address->host.empty()) co_return failed("bad bridge address");

    auto clock = deps.clock;
    auto last = std::make_shared<std::atomic<std::int64_t>>(clock->steady_ms());
    http::WsOptions options;
    options.headers = {{"x-orvel-secret", settings.pc_secret}};
    options.on_frame = [clock, last] { last->store(clock->steady_ms()); };
    options.message_limit = k_relay_message_limit;
    auto pings = std::make_shared<PingRoute>();
    options.on_ping = [pings](std::string payload) { pings->deliver(std::move(payload)); };
    auto socket = co_await http::ws_connect(*address, std::move(options));
    if (!socket) {
        if (socket.error().status == 403)
            co_return ConnectionEnd{EndKind::id_taken, "this PC ID belongs to another PC"};
        co_return failed(socket.error().text);
    }
    auto relay_ex = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(asio::make_strand(relay_ex),
                                      serve_link(deps, generation, *socket, last, relay_ex, pings),
                                      asio::use_awaitable);
}

// Waits `seconds` a second at a time; false as soon as a newer task exists.
Task<bool> wait_seconds(BridgeDeps deps, std::uint64_t generation, int seconds) {
    for (int i = 0; i < seconds; ++i) {
        if (!is_current(*deps.bridge, generation)) co_return false;
        co_await deps.clock->wait_ms(1000);
    }
    co_return is_current(*deps.bridge, generation);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

RelayFrame read_relay_frame(const std::string& text) {
    // The JSON reader ends its input at a NUL byte and would act on whatever
    // object stood before it: a message that holds one is no frame of ours.
    if (text.find('\0') != std::string::npos) return {};
    json frame = json::parse(text, nullptr, false);
    if (frame.is_discarded() || !frame.is_object()) return {};
    auto kind = frame.find("t");
    if (kind == frame.end() || !kind->is_string()) return {};
    RelayFrame read;
    read.id = json_text_or(frame, "id");
    const std::string t = kind->get<std::string>();
    if (t == "replaced") read.kind = RelayFrame::Kind::replaced;
    else if (t == "cancel") read.kind = RelayFrame::Kind::cancel;
    else if (t == "req") read.kind = RelayFrame::Kind::request;
    if (read.kind == RelayFrame::Kind::request) read.frame = std::move(frame);
    return read;
}

FrameStart read_frame_start(std::string_view start) {
    FrameStartReader reader;
    json::sax_parse(start, &reader, json::input_format_t::json, false);
    return FrameStart{std::move(reader.id), std::move(reader.kind)};
}

std::string bridge_connection_address(const Settings& settings) {
    std::string base = trim(settings.bridge_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    replace_all(base, "https://", "wss://");
    replace_all(base, "http://", "ws://");
    std::string also;
    for (const auto& id : settings.old_ids) also += (also.empty() ? "&also=" : ",") + id;
    return fmt::format("{}/desktop?id={}{}", base, settings.pc_id, also);
}

Task<void> bridge_loop(BridgeDeps deps, std::uint64_t generation) {
    BridgeControl::RunningTask running(*deps.bridge);
    int backoff = 1;
    int replaced_wait = 300;
    bool log_next_failure = false;
    for (;;) {
        if (!is_current(*deps.bridge, generation)) co_return;
        const Settings settings = deps.settings->snapshot();
        if (!settings.use_bridge || trim(settings.bridge_url).empty()) {
            deps.bridge->set_status("Off");
            co_return;
        }
        // A placeholder host never resolves: nothing to retry until the
        // address changes, and a change starts a new task.
        if (is_placeholder_address(trim(settings.bridge_url))) {
            deps.bridge->set_status(std::string(k_bridge_not_set_up));
            co_return;
        }
        const ConnectionEnd end = co_await run_connection(deps, generation);
        if (end.kind == EndKind::clean) {
            backoff = 1;
            if (is_current(*deps.bridge, generation)) deps.log->info("Lost the bridge connection, reconnecting…");
            log_next_failure = true;
        } else if (end.kind == EndKind::replaced) {
            const bool still_current = co_await wait_seconds(deps, generation, replaced_wait);
            if (!still_current) co_return;
            replaced_wait = std::min(replaced_wait * 2, k_replaced_wait_limit);
            continue;
        } else {
            if (!is_current(*deps.bridge, generation)) co_return;
            if (end.kind == EndKind::id_taken) {
                deps.bridge->set_status("The bridge says another PC has this PC's id. Retrying…");
            } else {
                deps.bridge->set_status(fmt::format("Can't reach the bridge ({}). Retrying…", end.failure));
            }
            if (log_next_failure || backoff == 1) {
                deps.log->add("err", fmt::format("Bridge: {}", end.failure));
                log_next_failure = false;
            }
        }
        const bool still_current = co_await wait_seconds(deps, generation, backoff);
        if (!still_current) co_return;
        backoff = std::min(backoff * 2, k_backoff_limit);
    }
}

void restart_bridge(BridgeDeps deps, asio::any_io_executor ex) {
    const std::uint64_t generation = deps.bridge->next_generation();
    spawn_task(ex, bridge_loop(std::move(deps), generation), "bridge");
}

}  // namespace orvel
