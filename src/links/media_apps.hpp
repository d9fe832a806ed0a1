#pragma once
// The media apps the phone drives on this PC (ComfyUI): one follower task per
// local port keeps the app's websocket open and records how far each queued
// prompt has got, with the last preview picture, so that the phone can poll
// GET /v1/orvel/media/progress. Nothing of it is written to disk.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/guarded.hpp"
#include "http/api.hpp"
#include "links/deps.hpp"

namespace orvel {

// The client id this program gives itself on the app's websocket.
inline constexpr std::string_view k_media_client_id = "orvel-desktop-media";
// The port asked about when the phone names none (ComfyUI's own default).
inline constexpr std::uint16_t k_default_media_port = 8188;
// A long-running app must not make its record grow without bound.
inline constexpr std::size_t k_media_jobs_kept = 200;
// ComfyUI answers pings on its own: one that stays silent through this
// much, pings included, has hung, and its port gets a fresh follower.
inline constexpr std::chrono::seconds k_media_idle_limit{60};

// What this program knows of one followed app.
struct MediaApp {
    // Prompt id to its status object ({"status": "running"|"done"|"error", …}).
    std::map<std::string, nlohmann::json> jobs;
    // When each job last changed (a count of changes), so the oldest go first.
    std::map<std::string, std::uint64_t> job_changed;
    std::uint64_t changes = 0;
    std::string preview;  // "data:image/png;base64,…", empty until the first
    std::string preview_for;
    std::uint64_t preview_seq = 0;
    bool following = false;
};

// The followed apps by port, behind one lock that is never held across a wait.
class MediaApps {
public:
    // Creates the port's record when missing and marks it followed; false
    // when a follower already runs for it (the caller then starts none).
    bool begin_following(std::uint16_t port);
    // The follower of `port` has ended; a later request starts a new one.
    void end_following(std::uint16_t port);
    // Runs `change` on the port's record (created when missing) under the lock.
    template <class Fn>
    void change(std::uint16_t port, Fn&& change) {
        m_apps.with([&](std::map<std::uint16_t, MediaApp>& apps) { change(apps[port]); });
    }
    // A copy of the port's record, if it has one.
    std::optional<MediaApp> find(std::uint16_t port) const;
    // The progress answer for `port`, built under the lock so that it shows
    // one state of the record; the picture only when `seen` isn't its number.
    nlohmann::json progress(std::uint16_t port, std::uint64_t seen) const;

private:
    Guarded<std::map<std::uint16_t, MediaApp>> m_apps;
};


// A query or path number: decimal digits with at most one leading "+", no
// more than `max`.
std::optional<std::uint64_t> parse_plain_number(std::string_view text, std::uint64_t max);

// One text message of the app into `app`; `current` is the follower's
// prompt id, which "execution_start" moves on and events without their own
// prompt id fall back to.
void apply_comfyui_text(MediaApp& app, std::string& current, std::string_view text);
// One binary message: a preview picture when it is one (ignored otherwise).
void apply_comfyui_binary(MediaApp& app, const std::string& current, std::string_view bytes);

// "ws://127.0.0.1:{port}/ws?clientId=orvel-desktop-media".
std::string comfyui_socket_url(std::uint16_t port);

// Follows the app on `port` until its websocket ends, fails or stays silent
// past `idle_limit`; then clears the record's `following`. Started only
// through `start_following`.
Task<void> follow_comfyui(std::shared_ptr<ActivityLog> log, std::shared_ptr<MediaApps> apps, std::uint16_t port,
                          std::chrono::milliseconds idle_limit = k_media_idle_limit);

// Makes sure exactly one follower runs for `port`, spawning it on `ex` when
// none does; waits for nothing.
void start_following(std::shared_ptr<ActivityLog> log, std::shared_ptr<MediaApps> apps, std::uint16_t port,
                     asio::any_io_executor ex);

// GET /v1/orvel/media/progress?port=&seen=.
Task<http::Reply> get_media_progress(LinksDeps deps, http::Request request);

}  // namespace orvel
