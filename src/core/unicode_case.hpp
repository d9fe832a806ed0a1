#pragma once
// Lower-casing with the full Unicode mapping, where names and titles are
// compared the way a person reads them.

#include <string>
#include <string_view>

namespace orvel {

// `text` in the full Unicode lower-case mapping (invalid UTF-8 replaced).
std::string lower_unicode(std::string_view text);

}  // namespace orvel
