#pragma once
// The link codes this PC gave other PCs of the person's: what a linked PC (or
// one this PC asked to link) presents here in place of the access code, on the
// routes meant for linked PCs only.

#include <optional>
#include <string>
#include <string_view>

namespace orvel {

class AppState;

// The PC id holding the link code `code`; none when no PC does. May read
// files, so it runs on the blocking pool.
std::optional<std::string> linked_pc_of_code(const AppState& state, std::string_view code);

}  // namespace orvel
