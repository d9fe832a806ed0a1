#include "platform/unicode.hpp"

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

// Only ICU's C interface is used, through pointers: the library is opened
// when a text first needs it, never linked.
#define U_SHOW_CPLUSPLUS_API 0
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include "core/text.hpp"
#include "platform/module.hpp"

// ICU exports its C functions under versioned names (u_strToLower_72); its
// headers rename each call to that spelling, which this turns into text.
#define ORVEL_ICU_SPELLING(name) #name
#define ORVEL_ICU_NAME(name) ORVEL_ICU_SPELLING(name)

namespace orvel::platform {

namespace {

struct IcuFunctions {
    decltype(&::u_strFromUTF8) from_utf8 = nullptr;
    decltype(&::u_strToLower) to_lower = nullptr;
    decltype(&::u_strToUTF8) to_utf8 = nullptr;
    decltype(&::u_hasBinaryProperty) has_binary_property = nullptr;
    decltype(&::u_charType) char_type = nullptr;
};

Result<IcuFunctions> open_icu() {
    auto module = Module::load_library("icuuc", U_ICU_VERSION_MAJOR_NUM);
    if (!module) return tl::unexpected(module.error());
    IcuFunctions f;
    for (auto found : {module->resolve(ORVEL_ICU_NAME(u_strFromUTF8), f.from_utf8),
                       module->resolve(ORVEL_ICU_NAME(u_strToLower), f.to_lower),
                       module->resolve(ORVEL_ICU_NAME(u_strToUTF8), f.to_utf8),
                       module->resolve(ORVEL_ICU_NAME(u_hasBinaryProperty), f.has_binary_property),
                       module->resolve(ORVEL_ICU_NAME(u_charType), f.char_type)})
        if (!found) return tl::unexpected(found.error());
    return f;
}

// ICU, opened by whichever caller needs it first; the others wait for that.
class IcuLibrary {
public:
    Result<const IcuFunctions*> functions() {
        std::call_once(m_once, [this] { m_opened = open_icu(); });
        if (!m_opened) return fail("the Unicode tables could not be loaded: " + m_opened.error());
        return &*m_opened;
    }

private:
    std::once_flag m_once;
    Result<IcuFunctions> m_opened = fail("not opened");
};

// The process's one opening of ICU. An exception to the rule that state has
// an owner to hand around: the dynamic loader is the process's own, these
// are pure functions of their text that every layer calls, and what is kept
// is only where the library's functions are.
IcuLibrary& icu() {
    static IcuLibrary library;
    return library;
}

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// ICU counts in int32_t; past this a text is lowered in ASCII only (nothing
// the program compares comes near it).
constexpr std::size_t k_longest_text = std::numeric_limits<std::int32_t>::max() / 4;

std::optional<std::string> lower_with(const IcuFunctions& icu, const std::string& valid) {
    // UTF-16 never takes more code units than UTF-8 takes bytes.
    std::u16string wide(valid.size(), u'\0');
    std::int32_t wide_length = 0;
    UErrorCode status = U_ZERO_ERROR;
    icu.from_utf8(wide.data(), static_cast<std::int32_t>(wide.size()), &wide_length, valid.data(),
                  static_cast<std::int32_t>(valid.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    // The lower case may be longer ("İ" becomes "i" and a combining dot):
    // when the room is short ICU says how much it needs.
    std::u16string lower(wide_length, u'\0');
    std::int32_t lower_length = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        lower_length = icu.to_lower(lower.data(), static_cast<std::int32_t>(lower.size()), wide.data(), wide_length,
                                    "", &status);
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
        lower.resize(static_cast<std::size_t>(lower_length));
    }
    if (U_FAILURE(status)) return std::nullopt;
    // Three bytes of UTF-8 at most for each UTF-16 code unit.
    std::string out(static_cast<std::size_t>(lower_length) * 3, '\0');
    std::int32_t out_length = 0;
    status = U_ZERO_ERROR;
    icu.to_utf8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, lower.data(), lower_length, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(out_length));
    return out;
}

}  // namespace

std::string lower_unicode(std::string_view text) {
    std::string valid = decode_lossy(text);
    // ASCII has no special cases in the mapping of no particular language.
    if (is_ascii(valid) || valid.size() > k_longest_text) return to_lower_ascii(valid);
    auto functions = icu().functions();
    if (!functions) return to_lower_ascii(valid);
    auto lower = lower_with(**functions, valid);
    return lower ? std::move(*lower) : to_lower_ascii(valid);
}

bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    auto functions = icu().functions();
    if (!functions) return true;
    return (*functions)->has_binary_property(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_number(char32_t c) {
    if (c < 0x80) return c >= U'0' && c <= U'9';
    auto functions = icu().functions();
    if (!functions) return false;
    auto type = (*functions)->char_type(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

Result<void> load_unicode() {
    auto functions = icu().functions();
    if (!functions) return tl::unexpected(functions.error());
    return {};
}

}  // namespace orvel::platform
