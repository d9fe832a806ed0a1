#include "core/mime.hpp"

#include <array>

#include "core/text.hpp"

namespace orvel {
namespace {

struct MimeRow {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array k_mime_table{
    MimeRow{"pdf", "application/pdf"},
    MimeRow{"png", "image/png"},
    MimeRow{"jpg", "image/jpeg"},
    MimeRow{"jpeg", "image/jpeg"},
    MimeRow{"gif", "image/gif"},
    MimeRow{"bmp", "image/bmp"},
    MimeRow{"webp", "image/webp"},
    MimeRow{"svg", "image/svg+xml"},
    MimeRow{"mp4", "video/mp4"},
    MimeRow{"mov", "video/quicktime"},
    MimeRow{"mkv", "video/x-matroska"},
    MimeRow{"webm", "video/webm"},
    MimeRow{"mp3", "audio/mpeg"},
    MimeRow{"wav", "audio/wav"},
    MimeRow{"m4a", "audio/mp4"},
    MimeRow{"ogg", "audio/ogg"},
    MimeRow{"txt", "text/plain"},
    MimeRow{"log", "text/plain"},
    MimeRow{"csv", "text/plain"},
    MimeRow{"ini", "text/plain"},
    MimeRow{"cfg", "text/plain"},
    MimeRow{"md", "text/plain"},
    MimeRow{"htm", "text/html"},
    MimeRow{"html", "text/html"},
    MimeRow{"json", "application/json"},
    MimeRow{"doc", "application/msword"},
    MimeRow{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    MimeRow{"xls", "application/vnd.ms-excel"},
    MimeRow{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    MimeRow{"ppt", "application/vnd.ms-powerpoint"},
    MimeRow{"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    MimeRow{"zip", "application/zip"},
    MimeRow{"apk", "application/vnd.android.package-archive"},
};

// The extension as the full Unicode lower-case mapping has it, as far as the
// table's ASCII extensions can tell: ASCII letters lowered, and the Kelvin
// sign, the one character past ASCII whose lower case is ASCII, made "k".
// Any other character past ASCII matches nothing either way.
std::string lower_extension(std::string_view extension) {
    constexpr std::string_view kelvin = "\u212a";
    std::string out = to_lower_ascii(extension);
    for (auto at = out.find(kelvin); at != std::string::npos; at = out.find(kelvin, at))
        out.replace(at, kelvin.size(), "k");
    return out;
}

}  // namespace

std::string mime_for_extension(std::string_view name) {
    auto dot = name.rfind('.');
    std::string extension = lower_extension(dot == std::string_view::npos ? name : name.substr(dot + 1));
    for (const auto& row : k_mime_table)
        if (row.extension == extension) return std::string(row.type);
    return "application/octet-stream";
}

}  // namespace orvel
