#pragma once
// Access codes, PC ids and other random text over one 31-character alphabet
// that leaves out look-alike characters (i, l, o, 0, 1).

#include <optional>
#include <string>
#include <string_view>

namespace orvel {

inline constexpr std::string_view k_code_alphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// `n` characters, each uniform over the alphabet.
std::string random_code(std::size_t n);

// "orvel-xxxx-xxxx-xxxx".
std::string make_access_code();

// The PC id derived from the machine identifier query's output: the last
// white-space piece, at least 8 bytes, hashed behind a fixed tag. None when
// the output holds no usable piece.
std::optional<std::string> pc_id_from_guid_output(std::string_view output);

// This machine's PC id; a random one when the identifier can't be read.
std::string machine_pc_id();

// Maps one 64-bit draw to an alphabet index, or none when the draw must be
// dropped (one in 32) to keep the characters uniform.
std::optional<unsigned> code_index_of_draw(std::uint64_t v);

}  // namespace orvel
