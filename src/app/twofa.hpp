#pragma once
// Two-step verification: time-based one-time codes (RFC 6238 over HMAC-SHA1,
// six digits, 30 s steps), the secret being set up, and the count of wrong
// codes that phones sent to be paired.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"

namespace orvel {

// True when `code` matches the Base32 `secret` at the current time, or within
// one step before or after it.
bool totp_check(std::string_view secret, std::string_view code);
bool totp_check_at(std::string_view secret, std::string_view code, std::int64_t now_ms);
// The 30-second step whose code `code` is (the one before, now or the one
// after); none when it matches none of them or the secret isn't Base32.
std::optional<std::int64_t> totp_matching_step(std::string_view secret, std::string_view code, std::int64_t now_ms);

// RFC 4648 Base32; lower case accepted, trailing bits that make no whole byte
// dropped. None for any character outside the alphabet.
std::optional<std::string> base32_decode(std::string_view text);
std::string base32_encode(std::string_view bytes);

// The six-digit HOTP code of `counter` (RFC 4226).
std::string hotp_code(std::string_view key, std::uint64_t counter);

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
    struct Window {
        std::uint32_t count = 0;
        std::int64_t start = 0;
    };
    Guarded<Window> m_window;
};

// The steps whose codes were accepted, per secret. A code seen once, by a
// phone that paired or by anyone who watched it being typed, must not pair a
// second phone while its step is still accepted (RFC 6238, section 5.2).
// Other steps' codes stay good: two phones may pair in the same minute.
class UsedSteps {
public:
    // True when `code` matches `secret` now and its step hasn't been accepted
    // before for that secret; the step then counts as used.
    bool accept(std::string_view secret, std::string_view code, std::int64_t now_ms);

private:
    // Keyed by the secret's digest; steps too old to match are let go.
    Guarded<std::map<std::string, std::set<std::int64_t>>> m_used;
};

// The two-step verification of the running program.
class TwoStepVerification {
public:
    // The secret offered to the person's authenticator app while they set it
    // up; none when no set-up is under way.
    std::optional<std::string> pending_secret() const { return m_pending_secret.copy(); }
    void set_pending_secret(std::optional<std::string> secret) { m_pending_secret.replace(std::move(secret)); }

    // Every pairing attempt's code is checked here, against one shared limit.
    WrongCodeCounter& wrong_codes() { return m_wrong_codes; }
    // Every code that is accepted is accepted here, once.
    UsedSteps& used_steps() { return m_used_steps; }

private:
    Guarded<std::optional<std::string>> m_pending_secret;
    WrongCodeCounter m_wrong_codes;
    UsedSteps m_used_steps;
};

}  // namespace orvel
