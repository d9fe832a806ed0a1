#pragma once
// Unicode case mapping and character classes, where names and titles are
// compared and kept the way a person reads them. The system has its own
// tables for these; on Linux they are ICU's, which the program opens only when
// a text needs more than ASCII (opening it costs a start that answers later).

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvel::platform {

// `text` in the full Unicode lower-case mapping of no particular language
// (invalid UTF-8 replaced). Should the system's tables be missing, only ASCII
// letters are lowered.
std::string lower_unicode(std::string_view text);

// Whether `c` is alphabetic as Unicode has it: a letter of any script, or a
// mark or number that belongs to letters.
// Without the system's tables: an ASCII letter, or any character past ASCII.
bool is_alphabetic(char32_t c);

// Whether `c` is a number of any script: a decimal digit, a letter number
// (Roman numerals) or another number (fractions, superscripts). Without the
// system's tables: an ASCII digit.
bool is_number(char32_t c);

// Opens the tables now unless that happened already, so that the first text
// that needs them doesn't wait (a blocking call). The reason when they can't
// be opened; the functions above then fall back as they say.
Result<void> load_unicode();

}  // namespace orvel::platform
