#pragma once
// The sites a browser job may visit: how one entry the requester wrote is
// cleaned up (or refused), and whether a URL falls inside a list of them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// The entry as "*" (every host), "*." and a domain holding a further "."
// (that domain and every name below it), or an exact lower-case host; none
// when it is refused. An entry with "://" is read as a URL and gives its host.
std::optional<std::string> normalize_site(std::string_view entry);

// True when `url` is an http or https URL whose host one of `sites` covers.
// The sites are normalised again here, so they may be stored in any form.
bool url_in_scope(const std::vector<std::string>& sites, std::string_view url);

}  // namespace orvel
