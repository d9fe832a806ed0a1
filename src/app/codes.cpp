/*
 * Turns random draws or a hashed machine identifier into short text over the code alphabet.
 */
#include "app/codes.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "platform/machine.hpp"

namespace orvel {

// The high half of v * 31 is the index, 0 to 30. Keeping only low halves below 31 * 2^59 leaves
// exactly 2^59 draws for each index; v = 2^63 gives 15, an "s".
std::optional<unsigned> code_index_of_draw(std::uint64_t v) {
    unsigned __int128 product = static_cast<unsigned __int128>(v) * 31u;
    auto hi = static_cast<std::uint64_t>(product >> 64);
    auto lo = static_cast<std::uint64_t>(product);
    if (lo >= 31ull << 59) return std::nullopt;
    return static_cast<unsigned>(hi);
}

std::string random_code(std::size_t n) {
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        if (auto index = code_index_of_draw(random_u64())) out += k_code_alphabet[*index];
    }
    return out;
}

std::string make_access_code() {
    std::string c = random_code(12);
    return "orvel-" + c.substr(0, 4) + "-" + c.substr(4, 4) + "-" + c.substr(8, 4);
}

std::optional<std::string> pc_id_from_guid_output(std::string_view output) {
    auto pieces = split_white_space(decode_lossy(output));
    if (pieces.empty() || pieces.back().size() < 8) return std::nullopt;
    std::string digest = sha256("wq-mach-tag:" + pieces.back());
    std::string id;
    // The cast keeps the index from going negative. Changing the tag, the alphabet or this mapping
    // changes a PC's id.
    for (int i = 0; i < 8; ++i) id += k_code_alphabet[static_cast<unsigned char>(digest[i]) % 31];
    return id;
}

std::string machine_pc_id() {
    if (auto text = platform::machine_guid_text()) {
        if (auto id = pc_id_from_guid_output(*text)) return *id;
    }
    // Differs from call to call, so a caller that needs a lasting id must keep it.
    return random_code(8);
}

}  // namespace orvel
