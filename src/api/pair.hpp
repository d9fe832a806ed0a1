#pragma once
// Pairing of phones: a phone that shows the current code of the person's
// authenticator app gets a device token once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/async.hpp"
#include "http/api.hpp"

namespace orvel {

inline constexpr std::uint32_t k_wrong_codes_allowed = 5;
inline constexpr std::int64_t k_wrong_code_window_ms = 600'000;

enum class PairOutcome { too_many_tries, wrong_code, right_code };

struct PairCheck {
    PairOutcome outcome;
    // The wrong codes counted in this window, this one included.
    std::uint32_t count = 0;
};

// Wrong codes from every caller together, for the whole run.
class WrongCodeCounter {
public:
    // Checks the limit, the code and counts the result as one step under the
    // lock, so guesses sent at the same moment can't all slip past the limit
    // before any of them is counted.
    PairCheck check(std::int64_t now_ms, const std::function<bool()>& code_matches);

private:
    std::mutex m_lock;
    std::uint32_t m_count = 0;
    std::int64_t m_window_start = 0;
};

// The one process-wide counter.
WrongCodeCounter& wrong_code_counter();

struct AppState;

// POST /v1/orvel/pair: a right code gives a new verified phone its token.
Task<http::Reply> post_pair(std::shared_ptr<AppState> state, http::Request request);

// GET /v1/orvel/devices and POST /v1/orvel/devices/forget.
Task<http::Reply> get_devices(std::shared_ptr<AppState> state, http::Request request);
Task<http::Reply> post_devices_forget(std::shared_ptr<AppState> state, http::Request request);

}  // namespace orvel
