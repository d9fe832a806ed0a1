/*
 * Follows a local ComfyUI over its WebSocket and keeps what the phone needs to show progress: a
 * status per job and the latest preview picture. A progress request starts a follower for its port
 * unless one is running, then answers from the stored state without waiting for it. The follower
 * feeds each text or binary message to the matching apply function, which updates the MediaApp of
 * that port. When the connection ends the `following` mark is cleared, so the next request tries
 * again, while jobs and preview stay.
 */
#include "links/media_apps.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "http/websocket.hpp"
#include "api/guard.hpp"
#include "app/activity_log.hpp"

namespace orvel {
namespace {

using nlohmann::json;

// A preview frame: the number 1, the picture's format number, the picture.
constexpr std::uint32_t k_preview_event = 1;
constexpr std::uint32_t k_preview_png = 2;
// Two four-byte numbers: the event at offset 0 and the picture format at offset 4.
constexpr std::size_t k_preview_header = 8;

// The caller must make sure that four bytes exist from `at`. Bytes 0, 0, 1, 2 give 258. The cast
// to unsigned char keeps a byte above 127 from being sign-extended over the higher bits.
std::uint32_t big_endian_at(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// The status object one event stores, or null for an event that stores none.
json status_for(const std::string& type, const json& data) {
    // The contains check is needed because `data` is const, and indexing a const object by a
    // missing key is undefined. Missing keys come back as null.
    auto field = [&](const char* key) { return data.is_object() && data.contains(key) ? data[key] : json(); };
    if (type == "execution_start") return {{"status", "running"}};
    if (type == "progress") return {{"status", "running"}, {"value", field("value")}, {"max", field("max")}};
    // A null node marks the end of the run. An event that names a node matches nothing here, so
    // the job keeps the status it had.
    if (type == "executing" && field("node").is_null()) return {{"status", "done"}};
    if (type == "execution_success") return {{"status", "done"}};
    if (type == "execution_interrupted") return {{"status", "error"}, {"error", "Stopped."}};
    if (type == "execution_error") {
        json message = field("exception_message");
        std::string error = message.is_string() ? trim(message.get<std::string>()) : "Something went wrong in ComfyUI.";
        return {{"status", "error"}, {"error", std::move(error)}};
    }
    return nullptr;
}

// Drops the jobs that changed longest ago until `k_media_jobs_kept` remain:
// the running one has just changed and stays.
void trim_jobs(MediaApp& app) {
    while (app.jobs.size() > k_media_jobs_kept) {
        auto oldest = std::min_element(app.job_changed.begin(), app.job_changed.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        // `oldest->first` is the key for both maps, so the job goes first and the iterator is
        // erased last. This relies on both maps having the same keys, which apply_comfyui_text
        // keeps up by writing them together.
        app.jobs.erase(oldest->first);
        app.job_changed.erase(oldest);
    }
}

// Clears `following` however the follower ends, cancellation included.
struct FollowingMark {
    // Owning a share keeps the MediaApps alive until the destructor has used it.
    std::shared_ptr<MediaApps> apps;
    std::uint16_t port;
    ~FollowingMark() { apps->end_following(port); }
};

Task<void> read_comfyui(std::shared_ptr<MediaApps> apps, std::uint16_t port, std::shared_ptr<http::WebSocket> socket) {
    // The prompt started last on this connection; messages that carry no prompt id are counted
    // towards it.
    std::string current;
    while (true) {
        auto message = co_await socket->read();
        if (!message || message->kind == http::WsKind::closed) break;
        if (message->kind == http::WsKind::text) {
            apps->change(port, [&](MediaApp& app) { apply_comfyui_text(app, current, message->data); });
        } else if (message->kind == http::WsKind::binary) {
            apps->change(port, [&](MediaApp& app) { apply_comfyui_binary(app, current, message->data); });
        }
    }
    socket->abort();
}

}  // namespace

// Test and set belong in one `with` call, so that no other request comes between them and starts a
// second follower. A port not seen before gets its entry here.
bool MediaApps::begin_following(std::uint16_t port) {
    return m_apps.with([&](std::map<std::uint16_t, MediaApp>& apps) {
        MediaApp& app = apps[port];
        if (app.following) return false;
        app.following = true;
        return true;
    });
}

void MediaApps::end_following(std::uint16_t port) {
    m_apps.with([&](std::map<std::uint16_t, MediaApp>& apps) {
        if (auto found = apps.find(port); found != apps.end()) found->second.following = false;
    });
}

std::optional<MediaApp> MediaApps::find(std::uint16_t port) const {
    return m_apps.with([&](const std::map<std::uint16_t, MediaApp>& apps) -> std::optional<MediaApp> {
        auto found = apps.find(port);
        if (found == apps.end()) return std::nullopt;
        return found->second;
    });
}

json MediaApps::progress(std::uint16_t port, std::uint64_t seen) const {
    return m_apps.with([&](const std::map<std::uint16_t, MediaApp>& apps) {
        // A port nobody has followed gets this same shape, so the phone needs no special case for
        // it.
        json answer = {{"jobs", json::object()}, {"preview", ""}, {"preview_for", ""}, {"preview_seq", 0}};
        auto found = apps.find(port);
        if (found == apps.end()) return answer;
        const MediaApp& app = found->second;
        for (const auto& [prompt, status] : app.jobs) answer["jobs"][prompt] = status;
        // The picture travels again only when a newer one has come.
        if (seen != app.preview_seq) answer["preview"] = app.preview;
        answer["preview_for"] = app.preview_for;
        answer["preview_seq"] = app.preview_seq;
        return answer;
    });
}

// Takes one leading plus and then digits to the very end: "+80" is 80, while "80x", "-1" and an
// empty text give nothing. A number too big for 64 bits fails in from_chars, and 65536 fails
// against a `max` of 65535.
std::optional<std::uint64_t> parse_plain_number(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

void apply_comfyui_text(MediaApp& app, std::string& current, std::string_view text) {
    json message = json::parse(text, nullptr, false);
    // `message` isn't const, so a missing "type" is inserted as null and fails is_string instead
    // of throwing.
    if (message.is_discarded() || !message.is_object() || !message["type"].is_string()) return;
    const std::string type = message["type"].get<std::string>();
    const json data = message["data"].is_object() ? message["data"] : json();
    std::string prompt = data.is_object() && data.contains("prompt_id") && data["prompt_id"].is_string()
                             ? data["prompt_id"].get<std::string>()
                             : current;
    if (type == "execution_start") current = prompt;
    json status = status_for(type, data);
    if (status.is_null()) return;
    app.jobs[prompt] = std::move(status);
    // The running count serves as the time of change: a job stamped 7 is dropped before one
    // stamped 8, with no clock involved.
    app.job_changed[prompt] = ++app.changes;
    trim_jobs(app);
}

void apply_comfyui_binary(MediaApp& app, const std::string& current, std::string_view bytes) {
    // The size test has to come first, as big_endian_at reads without checking. A frame of exactly
    // 8 bytes has no picture and is dropped.
    if (bytes.size() <= k_preview_header || big_endian_at(bytes, 0) != k_preview_event) return;
    const char* type = big_endian_at(bytes, 4) == k_preview_png ? "image/png" : "image/jpeg";
    app.preview = fmt::format("data:{};base64,{}", type, base64_encode(bytes.substr(k_preview_header)));
    // The frame is read as holding no prompt id, so the picture is credited to the prompt started
    // last.
    app.preview_for = current;
    ++app.preview_seq;
}

std::string comfyui_socket_url(std::uint16_t port) {
    return fmt::format("ws://127.0.0.1:{}/ws?clientId={}", port, k_media_client_id);
}

Task<void> follow_comfyui(std::shared_ptr<ActivityLog> log, std::shared_ptr<MediaApps> apps, std::uint16_t port,
                          std::chrono::milliseconds idle_limit) {
    // Made before anything can return, so a bad address or a refused connection also clears the
    // mark.
    FollowingMark mark{apps, port};
    auto address = http::parse_ws_address(comfyui_socket_url(port));
    if (!address) co_return;
    http::WsOptions options;
    options.idle_limit = idle_limit;
    auto connected = co_await http::ws_connect(std::move(*address), std::move(options));
    // An app that isn't running is no news: the phone simply sees no progress.
    if (!connected) co_return;
    log->info(fmt::format("Following ComfyUI on port {} for Orvel Media", port));
    co_await read_comfyui(apps, port, std::move(*connected));
}

void start_following(std::shared_ptr<ActivityLog> log, std::shared_ptr<MediaApps> apps, std::uint16_t port,
                     asio::any_io_executor ex) {
    // The port is claimed before the task is spawned, so a request arriving meanwhile finds it
    // taken.
    if (!apps->begin_following(port)) return;
    auto follower = follow_comfyui(std::move(log), apps, port);
    spawn_task(std::move(ex), std::move(follower), "media follower");
}

Task<http::Reply> get_media_progress(LinksDeps deps, http::Request request) {
    // A reference is enough across the co_await, because `deps` was passed by value and lives in
    // the coroutine's frame.
    const auto& apps = deps.media_apps;
    auto number = [&](const char* key, std::uint64_t max) -> std::optional<std::uint64_t> {
        auto found = request.query_values.find(key);
        if (found == request.query_values.end()) return std::nullopt;
        return parse_plain_number(found->second, max);
    };
    // A missing or malformed port falls back to the default. The limit of 65535 means the cast
    // can't cut anything off.
    const auto port = static_cast<std::uint16_t>(number("port", 65535).value_or(k_default_media_port));
    auto ex = co_await asio::this_coro::executor;
    start_following(deps.log, apps, port, std::move(ex));
    const std::uint64_t seen = number("seen", std::numeric_limits<std::uint64_t>::max()).value_or(0);
    co_return http::json_response(200, apps->progress(port, seen));
}

}  // namespace orvel
