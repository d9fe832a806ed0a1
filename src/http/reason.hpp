#pragma once

#include <string_view>

namespace orvel::http {

// The standard reason phrase of a status ("Not Found" for 404); empty for a
// status the standard doesn't name.
std::string_view reason_phrase(int status);

}  // namespace orvel::http
