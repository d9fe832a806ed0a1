/*
 * Limits wrong codes per time window, under one lock; a right code clears the count.
 */
#include "server_pair.hpp"

namespace orvel {

PairCheck WrongCodeCounter::check(std::int64_t now, const std::function<bool()>& code_matches) {
    std::lock_guard lock(m_lock);
    // At the limit code_matches isn't called, so even a right code is refused until the window has
    // passed; refused tries don't add to the count.
    if (m_count >= k_wrong_codes_allowed && now - m_window_start < k_wrong_code_window_ms)
        return {PairOutcome::too_many_tries, m_count};
    if (code_matches()) {
        m_count = 0;
        m_window_start = 0;
        return {PairOutcome::right_code, 0};
    }
    if (now - m_window_start > k_wrong_code_window_ms) {
        m_window_start = now;
        m_count = 1;
    } else {
        ++m_count;
    }
    return {PairOutcome::wrong_code, m_count};
}

WrongCodeCounter& wrong_code_counter() {
    static WrongCodeCounter counter;
    return counter;
}

}  // namespace orvel
