/*
 * Makes and checks one-time codes and limits how often they can be tried or reused. A Base32
 * secret is decoded to a key, the time is cut into 30-second steps, and each nearby step's HOTP
 * code is compared with the typed one. `UsedSteps` builds on that match to take a step once per
 * secret, while `WrongCodeCounter` knows nothing of codes and runs whatever check it is given.
 */
#include "app/twofa.hpp"

#include "core/crypto.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"

namespace orvel {
namespace {

constexpr std::string_view k_base32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

// "MY" gives 12 and 24, so `acc` is 408 with 10 bits; the top 8 are 102, "f", and 2 bits are left
// over. Padding "=" is refused, so callers strip it first.
std::optional<std::string> base32_decode(std::string_view text) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        auto pos = k_base32.find(ch);
        if (pos == std::string_view::npos) return std::nullopt;
        acc = (acc << 5) | static_cast<std::uint32_t>(pos);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// The reverse, without padding: "f" (102) gives 12, "M", then its last 3 bits are shifted up to
// 24, "Y".
std::string base32_encode(std::string_view bytes) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += k_base32[(acc >> bits) & 31];
        }
    }
    if (bits > 0) out += k_base32[(acc << (5 - bits)) & 31];
    return out;
}

std::string hotp_code(std::string_view key, std::uint64_t counter) {
    std::string message(8, '\0');
    for (int i = 7; i >= 0; --i) {
        message[static_cast<std::size_t>(i)] = static_cast<char>(counter & 0xFF);
        counter >>= 8;
    }
    std::string h = hmac_sha1(key, message);
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(h[i])); };
    // The low four bits of the last digest byte pick an offset of 0 to 15, so the four bytes read
    // end at index 18 at most. The top bit is masked off to keep the value within 31 bits.
    std::size_t offset = byte(19) & 0x0F;
    std::uint32_t value = ((byte(offset) & 0x7F) << 24) | (byte(offset + 1) << 16) |
                          (byte(offset + 2) << 8) | byte(offset + 3);
    std::string code = std::to_string(value % 1'000'000);
    // Leading zeros count: 1234 becomes "001234".
    return std::string(6 - code.size(), '0') + code;
}

bool totp_check_at(std::string_view secret, std::string_view code, std::int64_t now) {
    return totp_matching_step(secret, code, now).has_value();
}

std::optional<std::int64_t> totp_matching_step(std::string_view secret, std::string_view code, std::int64_t now) {
    std::string typed;
    for (char ch : trim(code))
        if (ch != ' ') typed += ch;
    while (!secret.empty() && secret.back() == '=') secret.remove_suffix(1);
    auto key = base32_decode(secret);
    if (!key) return std::nullopt;
    // At 59,000 ms the step is 1, so steps 0, 1 and 2 are tried.
    std::int64_t step = now / 30'000;
    for (std::int64_t c = step - 1; c <= step + 1; ++c) {
        if (c < 0) continue;
        if (constant_time_equal(hotp_code(*key, static_cast<std::uint64_t>(c)), typed)) return c;
    }
    return std::nullopt;
}

bool UsedSteps::accept(std::string_view secret, std::string_view code, std::int64_t now) {
    auto step = totp_matching_step(secret, code, now);
    if (!step) return false;
    const std::int64_t oldest_matching = now / 30'000 - 1;
    return m_used.with([&](std::map<std::string, std::set<std::int64_t>>& used) {
        auto& steps = used[sha256_hex(secret)];
        // At 90,000 ms the oldest step that can match is 2, so 0 and 1 go and the set stays small.
        steps.erase(steps.begin(), steps.lower_bound(oldest_matching));
        return steps.insert(*step).second;
    });
}

bool totp_check(std::string_view secret, std::string_view code) {
    return totp_check_at(secret, code, now_ms());
}

PairCheck WrongCodeCounter::check(std::int64_t now, const std::function<bool()>& code_matches) {
    return m_window.with([&](Window& window) -> PairCheck {
        // Refused before `code_matches` runs, so even a right code fails until the window ends.
        // The window runs from its first wrong code; later ones don't extend it.
        if (window.count >= k_wrong_codes_allowed && now - window.start < k_wrong_code_window_ms)
            return {PairOutcome::too_many_tries, window.count};
        if (code_matches()) {
            window = Window{};
            return {PairOutcome::right_code, 0};
        }
        if (now - window.start > k_wrong_code_window_ms) {
            window = Window{.count = 1, .start = now};
        } else {
            ++window.count;
        }
        return {PairOutcome::wrong_code, window.count};
    });
}

}  // namespace orvel
