/*
 * Repairs the bytes with decode_lossy before ICU reads them, then lower-cases under the root
 * locale, so the machine's language setting can't change the result.
 */
#include "core/unicode_case.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/text.hpp"

namespace orvel {

std::string lower_unicode(std::string_view text) {
    std::string valid = decode_lossy(text);
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<std::int32_t>(valid.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace orvel
