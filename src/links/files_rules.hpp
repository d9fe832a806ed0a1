#pragma once
// The rules of the phone's file browser that touch no disk: the order of a
// listing, the file-name header, parents of a path and the
// cleaning and numbering of names that the phone sends.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The media types live in core and the Unicode lower-casing in the platform
// layer, where history serves pictures and matches titles with them too.
#include "core/mime.hpp"
#include "platform/unicode.hpp"

namespace orvel {

// True when listing item `a` sorts before `b`: folders (`dir` true) first,
// then by `name` in Unicode lower case, byte by byte. A missing or mistyped
// `dir` counts as false, a missing or mistyped `name` as "". For a stable sort.
bool compare_file_items(const nlohmann::json& a, const nlohmann::json& b);

// Sorts listing items stably by `compare_file_items`, lowering each name once.
void sort_file_items(nlohmann::json& items);

// The header value that names a file: every byte but A-Z, a-z, 0-9 and
// "-._~" as "%" and two upper-case hex digits.
std::string file_name_header(std::string_view name);

// The path text without its last component (trailing separators don't make
// one); empty for a root or a single name.
std::string parent_text(std::string_view path);

// Characters no received or uploaded name keeps: the controls (U+0000–U+001F,
// U+007F–U+009F) and the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A–U+202E, U+2066–U+2069), which would make a name read otherwise than
// it is ("photo\u202Egpj.exe" shows as "photoexe.jpg").
bool is_name_control(char32_t c);

// `name` cut to at most `limit` bytes where it is longer: the stem (before
// the last ".") loses whole characters from its end and the extension stays;
// when the extension leaves no room, the name is cut as a whole.
std::string fit_name(std::string_view name, std::size_t limit);

// A name the phone proposes, made safe to create: path and reserved
// characters and controls (`is_name_control`) become "_", white space and
// then dots are trimmed from both ends. None when nothing usable is left: an empty or blank name,
// or a device name that Windows keeps for itself (CON, NUL, COM1, …, with an
// extension or not).
std::optional<std::string> clean_upload_name(std::string_view proposed);

// True for a Windows device name: the part before the first ".", trailing
// blanks dropped, any letter case.
bool is_device_name(std::string_view name);

// The name of the `number`th copy of `clean`: "stem (n).ext", split at the
// last "."; `clean` itself for number 1. The stem is shortened as far as the
// name needs to fit a folder entry.
std::string numbered_name(const std::string& clean, unsigned long number);

}  // namespace orvel
