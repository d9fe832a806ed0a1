/*
 * Pure text and JSON rules for browsing and naming files, with no disk access and no state kept
 * between calls. Listing order rests on one key per item, folders first and then the lowered name,
 * which both the single comparison and the bulk sort use. An upload name is first cleaned or
 * refused, then given a copy number; the numbering also cuts it to the length a folder entry
 * allows, which the cleaning leaves undone. Cuts fall between UTF-8 characters, and the inbox uses
 * the same control-character and length rules for the names it receives.
 */
#include "links/files_rules.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "platform/file_access.hpp"

namespace orvel {
namespace {

// What a listing item sorts by.
struct ItemKey {
    bool dir = false;
    std::string lowered;
};

ItemKey item_key(const nlohmann::json& item) {
    ItemKey key;
    // An item that is no object keeps the default key, so it sorts among the files with an empty
    // name, ahead of the named ones.
    if (!item.is_object()) return key;
    auto dir = item.find("dir");
    key.dir = dir != item.end() && dir->is_boolean() && dir->get<bool>();
    auto name = item.find("name");
    if (name != item.end() && name->is_string())
        key.lowered = platform::lower_unicode(name->get_ref<const std::string&>());
    return key;
}

bool key_before(const ItemKey& a, const ItemKey& b) {
    if (a.dir != b.dir) return a.dir;
    // std::string compares as unsigned bytes (char_traits<char>::lt), which
    // is the order of UTF-8 code points.
    return a.lowered < b.lowered;
}

// The nine characters that Windows refuses in a name, and controls.
bool replaced_in_names(char32_t c) {
    if (is_name_control(c)) return true;
    return std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos;
}

// The first bytes of `text`, at most `limit`, ending at a character boundary.
std::string_view cut_at_char(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // Since `text` is longer than `limit`, text[end] exists. "abc¹" is 5 bytes; at limit 4 that
    // byte is the second half of "¹", so the end steps back to 3 and "abc" remains.
    std::size_t end = limit;
    // Back over the continuation bytes of a character that would be split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string_view trim_dots(std::string_view s) {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

}  // namespace

bool compare_file_items(const nlohmann::json& a, const nlohmann::json& b) {
    return key_before(item_key(a), item_key(b));
}

void sort_file_items(nlohmann::json& items) {
    std::vector<std::pair<ItemKey, nlohmann::json>> keyed;
    keyed.reserve(items.size());
    for (auto& item : items) {
        // The key is taken while the item still holds its fields; the next line moves them away.
        ItemKey key = item_key(item);
        keyed.emplace_back(std::move(key), std::move(item));
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return key_before(a.first, b.first); });
    items = nlohmann::json::array();
    for (auto& [key, item] : keyed) items.push_back(std::move(item));
}

std::string file_name_header(std::string_view name) {
    return percent_encode(name);
}

std::string parent_text(std::string_view path) {
    // A root such as "/" has no file name and is its own parent, so without the has_relative_path
    // test the loop below would never end. "/home/u/" gives "/home", and "/home" gives "/".
    std::filesystem::path p{std::string(path)};
    // "/home/u/" names /home/u: its empty last part is no component.
    while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
    if (!p.has_relative_path()) return {};
    return p.parent_path().string();
}

bool is_device_name(std::string_view name) {
    // Without a dot, find gives npos and the whole name is the base. "NUL .txt" becomes "nul "
    // here and "nul" once the blanks are dropped.
    std::string base = to_lower_ascii(name.substr(0, name.find('.')));
    while (!base.empty() && (base.back() == ' ')) base.pop_back();
    for (std::string_view fixed : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (base == fixed) return true;
    for (std::string_view port : {"com", "lpt"}) {
        if (!base.starts_with(port)) continue;
        std::string_view number = std::string_view(base).substr(port.size());
        if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
        // Each superscript digit takes two bytes in UTF-8, so it is compared as text and not as
        // one char. "com10" matches neither test and stays allowed.
        for (std::string_view superscript : {"¹", "²", "³"})
            if (number == superscript) return true;
    }
    return false;
}

bool is_name_control(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string fit_name(std::string_view name, std::size_t limit) {
    if (name.size() <= limit) return std::string(name);
    auto dot = name.rfind('.');
    std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    std::string_view stem = name.substr(0, name.size() - extension.size());
    // Strictly less, so that the stem has at least one byte of room. "holiday.jpg" at limit 8
    // becomes "holi.jpg"; at limit 4 the extension fills everything and the whole name is cut to
    // "holi".
    if (extension.size() < limit) {
        std::string_view kept = cut_at_char(stem, limit - extension.size());
        if (!kept.empty()) return std::string(kept) + std::string(extension);
    }
    return std::string(cut_at_char(name, limit));
}

std::optional<std::string> clean_upload_name(std::string_view proposed) {
    // Decoded first so that the loop walks valid UTF-8; next_char moves `i` on, which is why the
    // loop has no step of its own.
    std::string valid = decode_lossy(proposed);
    std::string replaced;
    for (std::size_t i = 0; i < valid.size();) {
        char32_t c = next_char(valid, i);
        if (replaced_in_names(c)) replaced += '_';
        else append_utf8(replaced, c);
    }
    // "../x" has become ".._x" by now and ends as "_x". Trimming dots can bare a blank, as ". ."
    // leaves " ", so the test below trims once more.
    std::string clean(trim_dots(trim(replaced)));
    // A blank name is no name: a file called " " can't be seen or typed.
    if (trim(clean).empty() || is_device_name(clean)) return std::nullopt;
    return clean;
}

std::string numbered_name(const std::string& clean, unsigned long number) {
    if (number <= 1) return fit_name(clean, platform::k_longest_name);
    auto dot = clean.rfind('.');
    std::string stem = dot == std::string::npos ? clean : clean.substr(0, dot);
    std::string extension = dot == std::string::npos ? std::string() : clean.substr(dot);
    std::string mark = fmt::format(" ({})", number);
    // The number stays whole: it is what tells the copies apart.
    std::string fitted = fit_name(stem + extension, platform::k_longest_name - mark.size());
    // fit_name may have cut into a very long extension. Then the mark goes at the very end;
    // otherwise it goes before the extension, as in "a (2).txt".
    std::string_view kept_extension = std::string_view(fitted).ends_with(extension) ? extension : std::string_view();
    return fmt::format("{}{}{}", fitted.substr(0, fitted.size() - kept_extension.size()), mark, kept_extension);
}

}  // namespace orvel
