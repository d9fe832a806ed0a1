/*
 * Takes the phrase from Beast's own table, with empty text for numbers outside 100 to 999 and for
 * codes that Beast doesn't know.
 */
#include "http/reason.hpp"

#include <ostream>

#include <boost/beast/http/status.hpp>

namespace orvel::http {

std::string_view reason_phrase(int status) {
    namespace bhttp = boost::beast::http;
    if (status < 100 || status > 999) return {};
    auto known = bhttp::int_to_status(static_cast<unsigned>(status));
    if (known == bhttp::status::unknown) return {};
    auto phrase = bhttp::obsolete_reason(known);
    return {phrase.data(), phrase.size()};
}

}  // namespace orvel::http
