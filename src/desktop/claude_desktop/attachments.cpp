/*
 * Writes the files and pictures of a chat message to disk and sorts their paths into those to
 * paste and those merely saved. save_attachments takes the parts in order; each one's data URL is
 * decoded, a file's name is cleaned, and the bytes go into a newly created file. A part that can't
 * be decoded or written adds no path, and the next one is still tried. text_with_notes then
 * appends a line for each path it is given to the message text.
 */
#include "desktop/claude_desktop/attachments.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "app/codes.hpp"
#include "core/encoding.hpp"
#include "core/json_io.hpp"
#include "core/text.hpp"

namespace orvel::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view k_default_name = "document.pdf";
// Windows allows none of these in a file name. Replacing both slashes also keeps a name from
// reaching into another folder.
constexpr std::string_view k_refused_chars = "\\/:*?\"<>|";
constexpr std::array<std::string_view, 22> k_pasteable = {
    "pdf", "png", "jpg",  "jpeg", "gif", "webp", "txt", "md", "csv", "json", "html",
    "xml", "py",  "js",   "ts",   "rs",  "kt",   "java", "c", "cpp", "h",    "css",
};

std::string extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    // Gives what follows the last dot in lower case: "A.TAR.GZ" gives "gz", while a name without a
    // dot gives nothing.
    return to_lower_ascii(name.substr(dot + 1));
}

bool is_device_name(std::string_view name) {
    // Windows reserves these names whatever extension follows, so "con.txt" is tested as "con".
    // "com1" matches below, "com10" is too long to.
    std::string base = to_lower_ascii(name.substr(0, name.find('.')));
    base = trim(base);
    static constexpr std::array<std::string_view, 4> k_plain = {"con", "prn", "aux", "nul"};
    if (std::find(k_plain.begin(), k_plain.end(), base) != k_plain.end()) return true;
    return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' &&
           base[3] <= '9';
}

// The longest start of `s` of at most `bytes` bytes that ends on a whole character.
std::string_view utf8_prefix(std::string_view s, std::size_t bytes) {
    if (s.size() <= bytes) return s;
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to where one starts.
    // In "aé" cut to 2 bytes, the byte at 2 is such a one, so the end moves to 1 and "a" remains.
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

std::string cut_to_limit(const std::string& name) {
    if (name.size() <= k_attachment_name_bytes) return name;
    auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    // An ending of more than 20 bytes, dot included, is treated as part of the stem and may be
    // cut. A shorter one survives: with ".pdf" the stem gets 4 bytes less than the limit.
    if (ext.size() > 20) ext.clear();
    std::string stem = name.substr(0, name.size() - ext.size());
    return std::string(utf8_prefix(stem, k_attachment_name_bytes - ext.size())) + ext;
}

// The bytes after the first "base64," of a data URL, decoded; none when the
// text has no such marker or doesn't decode.
std::optional<std::string> data_url_bytes(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    auto marker = text.find("base64,");
    if (marker == std::string::npos) return std::nullopt;
    // 7 is the length of "base64,".
    return base64_decode(trim(std::string_view(text).substr(marker + 7)));
}

// Creates `path` new, for this user only, and writes `bytes` into it.
bool write_new_file(const fs::path& path, std::string_view bytes) {
    // "x": the file must not exist yet, so nothing already there (a file or
    // a link planted in the folder) is written through.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wbx"), &std::fclose);
    if (!file) return false;
    std::error_code ec;
    // Access is narrowed while the file is still empty; if that fails, the bytes are not written.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    bool written = !ec && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    // Closing flushes the buffer and can fail as well, so its result counts. It stands first so
    // that the file is closed even after a failed write, and release() prevents a second close.
    written = std::fclose(file.release()) == 0 && written;
    // Removed only after closing, since Windows normally can't delete a file that is open here.
    if (!written) fs::remove(path, ec);
    return written;
}

void save_file_part(const json& part, const fs::path& folder, SavedAttachments& out) {
    const json& file = part.contains("file") ? part["file"] : json();
    auto bytes = file.is_object() && file.contains("file_data") ? data_url_bytes(file["file_data"]) : std::nullopt;
    if (!bytes) return;
    std::string name = safe_file_name(json_text_or(file, "filename"));
    // Each file gets a folder with a random name, so two attachments called "notes.txt" don't
    // collide and both keep their name.
    fs::path dir = folder / random_code(8);
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    fs::path path = dir / name;
    if (!write_new_file(path, *bytes)) return;
    (is_pasteable(name) ? out.pasted : out.saved).push_back(std::move(path));
}

void save_picture_part(const json& part, const fs::path& folder, SavedAttachments& out) {
    json data;
    if (part.contains("image_url")) {
        const json& image = part["image_url"];
        // The URL may sit in an object's "url" or be the value itself. Anything else is passed on
        // and refused by data_url_bytes, which accepts only strings.
        data = image.is_object() && image.contains("url") && image["url"].is_string() ? image["url"] : image;
    }
    auto bytes = data_url_bytes(data);
    if (!bytes) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Whatever its real type, Claude Desktop reads the picture by its content.
    fs::path path = folder / ("photo-" + random_code(8) + ".jpg");
    if (write_new_file(path, *bytes)) out.pasted.push_back(std::move(path));
}

}  // namespace

bool is_pasteable(std::string_view file_name) {
    std::string ext = extension_of(file_name);
    // An unlisted extension, or none, makes save_file_part report the file as saved, not pasted.
    return !ext.empty() && std::find(k_pasteable.begin(), k_pasteable.end(), ext) != k_pasteable.end();
}

std::string safe_file_name(std::string_view name) {
    std::string out;
    for (char c : decode_lossy(name)) {
        // Where char is signed, the bytes of non-ASCII characters are negative; the cast in the
        // next branch keeps them from being dropped as control characters.
        if (k_refused_chars.find(c) != std::string_view::npos) out += '_';
        else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    }
    // The search restarts from the beginning because a replacement can leave another pair: "...."
    // becomes "_..", then "__". Each round shortens the text, so the loop ends.
    for (auto at = out.find(".."); at != std::string::npos; at = out.find("..")) out.replace(at, 2, "_");
    if (trim(out).empty()) return std::string(k_default_name);
    // The underscore goes in before the cut, so it counts toward the length limit.
    if (is_device_name(out)) out.insert(0, "_");
    return cut_to_limit(out);
}

SavedAttachments save_attachments(const json& content, const fs::path& folder) {
    SavedAttachments out;
    if (!content.is_array()) return out;
    for (const auto& part : content) {
        if (!part.is_object()) continue;
        // Every other type is tried as a picture; a text part without "image_url" yields no data
        // and saves nothing.
        if (json_text_or(part, "type") == "file") save_file_part(part, folder, out);
        else save_picture_part(part, folder, out);
    }
    return out;
}

std::string text_with_notes(const std::string& text, const std::vector<fs::path>& saved) {
    if (saved.empty()) return text;
    std::string notes;
    for (const auto& path : saved) {
        if (!notes.empty()) notes += '\n';
        notes += fmt::format("{}{}", k_saved_file_note, path.string());
    }
    // A blank text is left out, so the notes don't start with empty lines.
    return trim(text).empty() ? notes : fmt::format("{}\n\n{}", text, notes);
}

}  // namespace orvel::desktop
