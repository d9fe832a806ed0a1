#include "app/link_codes.hpp"

namespace orvel {

std::optional<std::string> linked_pc_of_code(const AppState&, std::string_view) { return std::nullopt; }

}  // namespace orvel
