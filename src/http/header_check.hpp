#pragma once
// What may travel in an HTTP header as it is. Values that break these rules
// could end a header early and start one of their own.

#include <string_view>

namespace orvel::http {

// No control characters but tab (so no CR, LF or NUL) and no DEL.
bool valid_header_value(std::string_view value);
// A non-empty HTTP token: the characters a header name or method may hold.
bool valid_token(std::string_view name);

}  // namespace orvel::http
