#pragma once
// Who this program is.

#include <string_view>

namespace orvel {

inline constexpr std::string_view k_product_name = "Orvel Desktop";
// Names the application data folders.
inline constexpr std::string_view k_app_identifier = "com.quarn.orvel.desktop";

}  // namespace orvel
