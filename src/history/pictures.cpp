/*
 * Finds the pictures that a chat's JSON refers to, gives them short names, and writes pasted ones
 * to disk. The search goes down through a value recursively: it takes path candidates from file
 * keys and texts, joins relative ones from keys and message texts to the working folder, then
 * keeps those that pass the file test. Names are computed from text alone, so a pasted picture is
 * found again by walking the chat, recomputing the name of the image parts and comparing, with no
 * table to keep. The write step relies on that comparison having succeeded first.
 */
#include "history/pictures.hpp"

#include <algorithm>
#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <system_error>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "history/transcript_view.hpp"
#include "platform/file_access.hpp"
#include "platform/folders.hpp"
#include "platform/private_folder.hpp"

namespace orvel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Lower case, because has_picture_extension lowers the text before comparing. It looks at the last
// five bytes, so a longer extension here would need a longer tail there.
constexpr std::array<std::string_view, 5> k_picture_extensions = {".png", ".jpg", ".jpeg", ".webp", ".gif"};
constexpr std::array<std::string_view, 5> k_path_keys = {"file_path", "filePath", "path", "files", "file"};
// ASCII only, since is_token_separator narrows a character to one byte before searching here.
// Slashes, the backslash and the colon are left out because they occur inside paths; token_end
// adds the colon for itself.
constexpr std::string_view k_separators = "\"'`,;()[]{}<>|*?";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

// An ASCII letter, ":" and a slash at `at`.
bool drive_at(std::string_view text, std::size_t at) {
    // The length test comes first and covers all three reads: "C:\" at 0 passes with 2 < 3, while
    // "C:" fails before its missing third byte is read.
    return at + 2 < text.size() && is_ascii_letter(text[at]) && text[at + 1] == ':' && is_slash(text[at + 2]);
}

// Where a path token that goes on at `from` ends: at the next white space or
// separator, the colon included.
std::size_t token_end(std::string_view text, std::size_t from) {
    // The ASCII bytes that end a token, looked up rather than searched for:
    // tokens are tested byte by byte.
    static const std::array<bool, 0x80> ends_token = [] {
        std::array<bool, 0x80> table{};
        // Filled from is_token_separator, so the table and the slower test can't disagree about
        // ASCII.
        for (char32_t c = 0; c < 0x80; ++c) table[c] = c == ':' || is_token_separator(c);
        return table;
    }();
    std::size_t i = from;
    while (i < text.size()) {
        // Where char is signed, a byte from 0x80 up would be negative, pass the test below and
        // index before the table.
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (ends_token[byte]) return i;
            ++i;
            continue;
        }
        // next_char moves i past the character, so its start is kept: a token must end before the
        // white space, not after it.
        std::size_t at = i;
        if (is_white_space(next_char(text, i))) return at;
    }
    return i;
}

// Where the next ":" or "/" from `from` is, or the size. Tool results run to
// megabytes, so where the processor can, sixteen bytes are compared at once.
std::size_t colon_or_slash(std::string_view text, std::size_t from) {
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i slash = _mm_set1_epi8('/');
    // Runs while a full block of sixteen remains, so no load reads past the text; the plain loop
    // below finishes the rest. The load takes any address, as a view can start anywhere.
    for (; i + 16 <= text.size(); i += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        auto hits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, colon), _mm_cmpeq_epi8(bytes, slash))));
        // Bit n of the mask stands for byte n, so the lowest set bit is the first hit: matches at
        // bytes 3 and 7 give 0x88, which has three trailing zeros.
        if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits));
    }
#endif
    while (i < text.size() && text[i] != ':' && text[i] != '/') ++i;
    return i;
}

bool has_picture_extension(std::string_view path) {
    // "/x/cat.PNG" has ten bytes, so the tail is "t.PNG", lowered to "t.png", which ends with
    // ".png". A path of five bytes or fewer is taken whole.
    std::string tail = to_lower_ascii(path.substr(path.size() > 5 ? path.size() - 5 : 0));
    return std::any_of(k_picture_extensions.begin(), k_picture_extensions.end(),
                       [&](std::string_view ext) { return std::string_view(tail).ends_with(ext); });
}

// Cuts at either kind of slash, since Windows paths turn up wherever this runs. A path that ends
// in a slash gives an empty name.
std::string_view picture_file_name_of(std::string_view path) {
    std::size_t cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool is_path_key(std::string_view key) {
    return std::find(k_path_keys.begin(), k_path_keys.end(), key) != k_path_keys.end();
}

// A candidate as a path: as written when there is no working folder or it is
// absolute (a drive path counts, wherever this runs), else under the folder.
std::string resolved(std::string_view candidate, std::string_view cwd) {
    // The drive test is separate because a POSIX system takes "C:\a.png" for a relative path and
    // would join it to the folder. A relative "img/a.png" under "/w" becomes "/w/img/a.png".
    if (cwd.empty() || drive_at(candidate, 0) || fs::path(candidate).is_absolute()) return std::string(candidate);
    return (fs::path(std::string(cwd)) / candidate).string();
}

// The walk of one value, collecting paths in order without repeats.
class PictureWalk {
public:
    PictureWalk(std::string_view cwd, bool wide, const FileTest& exists) : m_cwd(cwd), m_wide(wide), m_exists(exists) {}

    void walk(JsonView value) {
        if (auto text = value.text()) {
            scan_text(*text);
        } else if (value.is_array()) {
            value.for_each_element([&](JsonView element) { walk(element); });
        } else if (value.is_object()) {
            value.for_each_field([&](std::string_view key, JsonView field) { walk_field(value, key, field); });
        }
    }

    std::vector<std::string> take() { return std::move(m_found); }

private:
    // The file test comes last because it may go to the disk; the name and repeat checks spare it.
    // A linear search keeps the order of discovery, which a set would lose.
    void add(const std::string& path) {
        if (is_phone_photo_name(picture_file_name_of(path))) return;
        if (std::find(m_found.begin(), m_found.end(), path) != m_found.end()) return;
        if (m_exists(path)) m_found.push_back(path);
    }

    // Tokens are added without the working folder: each starts with a drive or a slash.
    void scan_text(std::string_view text) {
        for (auto token : path_tokens(text))
            if (has_picture_extension(token)) add(std::string(token));
    }

    // The key's own candidates go first and the general walk follows, so one field can offer the
    // same path more than once; add drops the repeats. The key pass is what joins "shots/a.png" to
    // the folder, as the text scan alone would see just "/a.png" in it.
    void walk_field(JsonView object, std::string_view key, JsonView value) {
        if (is_path_key(key)) {
            for (auto candidate : texts_of(value))
                if (has_picture_extension(candidate)) add(resolved(candidate, m_cwd));
        }
        if (m_wide) {
            // The field "text" counts as message text only beside a "type" of "text", so a field
            // of that name in another kind of object gets the ordinary scan alone.
            bool message_text = key == "text" && object.text_at("type") == std::optional<std::string_view>("text");
            if (key == "files" || message_text)
                for (const auto& candidate : wide_candidates(key, value)) add(resolved(candidate, m_cwd));
        }
        walk(value);
    }

    // Takes the value itself or its direct elements; texts nested deeper are left to walk.
    static std::vector<std::string_view> texts_of(JsonView value) {
        std::vector<std::string_view> texts;
        if (auto text = value.text()) texts.push_back(*text);
        value.for_each_element([&](JsonView element) {
            if (auto text = element.text()) texts.push_back(*text);
        });
        return texts;
    }

    static std::vector<std::string> wide_candidates(std::string_view key, JsonView value) {
        auto text = value.text();
        if (key == "files" || !text) {
            std::vector<std::string> found;
            for (auto candidate : texts_of(value)) found.emplace_back(candidate);
            return found;
        }
        // Code spans come first and may hold spaces, which end a drive path. In "`C:\a.txt`" both
        // searches find C:\a.txt, because a backtick is a separator too, so the second find is
        // dropped.
        std::vector<std::string> found = code_spans(*text);
        for (auto& path : drive_paths(*text))
            if (std::find(found.begin(), found.end(), path) == found.end()) found.push_back(std::move(path));
        return found;
    }

    // The folder view and the file test are borrowed, not copied, so both must outlive the walk.
    // picture_refs_in_text keeps the walk within one call for that reason.
    std::string_view m_cwd;
    bool m_wide;
    const FileTest& m_exists;
    std::vector<std::string> m_found;
};

// A pasted picture's data when it is standard Base64 with its padding.
std::optional<std::string> decoded_base64(std::string_view text) {
    // Padding is counted up to two, and what stands before it must be in the alphabet. "QUI=" has
    // one "=" and three characters to check; "Q===" fails because its third "=" counts as data. A
    // line break inside fails as well.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    for (std::size_t i = 0; i + padding < text.size(); ++i) {
        char c = text[i];
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '/') return std::nullopt;
    }
    return base64_decode(text);
}

std::optional<fs::path> written_picture(const json& part, std::string_view name) {
    // Needs a part whose pasted_picture_name equals `name`: that match proves "source" is an
    // object and "data" a text, which these unchecked reads depend on. It also fixes the form of
    // `name`, so the file lands directly in the folder.
    const json& data = part["source"]["data"];
    auto bytes = decoded_base64(trim(data.get_ref<const std::string&>()));
    if (!bytes) return std::nullopt;
    while (name.starts_with("inline/")) name.remove_prefix(7);
    fs::path dir = pasted_pictures_dir();
    // Only a folder of this user's alone: in one that another account made
    // or may write to, a file or link it planted would be used or written through.
    if (!platform::make_private_folder(dir)) return std::nullopt;
    fs::path file = dir / std::string(name);
    std::error_code ec;
    // The link itself is examined, not its target, so a link falls through to the refusal below. A
    // regular file is returned without comparing contents, because its name is already a digest of
    // the data.
    auto there = fs::symlink_status(file, ec);
    if (fs::is_regular_file(there)) return file;
    if (fs::exists(there)) return std::nullopt;
    // Written whole under a name of its own first, made new, then moved into
    // place: a second reader of the same picture finds either no file or all
    // of it.
    fs::path temporary = dir / fmt::format("{}.{}.tmp", name, to_hex(random_bytes(8)));
    auto written = platform::write_new_file(temporary, *bytes);
    if (written.state != platform::NewFileState::created) {
        // The failed state may leave part of a file behind, so it is removed; in other states the
        // name is left alone.
        if (written.state == platform::NewFileState::failed) fs::remove(temporary, ec);
        return std::nullopt;
    }
    // Both names are in one folder, so the move needs no copying. If two callers write the same
    // picture, the later move replaces a file with equal bytes.
    fs::rename(temporary, file, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return std::nullopt;
    }
    return file;
}

}  // namespace

bool is_phone_photo_name(std::string_view name) {
    // The fixed parts take ten bytes, which the next line subtracts: "photo-a1.jpg" has twelve, so
    // its middle is the two bytes "a1". The limit of 39 leaves at most 29 for the middle.
    if (name.size() > 39 || !name.starts_with("photo-") || !name.ends_with(".jpg") || name.size() < 10) return false;
    std::string_view middle = name.substr(6, name.size() - 10);
    return std::all_of(middle.begin(), middle.end(), [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); });
}

std::optional<std::string> pasted_picture_name(JsonView part) {
    JsonView source = part.at("source");
    if (!source.is_object()) return std::nullopt;
    auto data = source.text_at("data");
    if (!data) return std::nullopt;
    std::string_view media = source.text_or_empty_at("media_type");
    // The extension is part of the name, so one picture under two media types gets two names. Any
    // other type, or none, counts as jpg.
    std::string_view ext = media == "image/webp" ? "webp" : media == "image/png" ? "png" : media == "image/gif" ? "gif"
                                                                                                               : "jpg";
    // The digest is of the Base64 text as it stands, untrimmed and not decoded, so naming a
    // picture costs no decoding. Its first eight bytes make the 16 hex digits.
    std::string digest = to_hex(sha256(*data).substr(0, 8));
    return "inline/" + digest + "." + std::string(ext);
}

std::optional<std::string> pasted_picture_name(const json& part) { return pasted_picture_name(JsonView(part)); }

std::string pc_picture_name(std::string_view path_text) {
    // The whole path is hashed, so "/a/x.png" and "/b/x.png" differ in their digits though both
    // names end in ":x.png".
    return "pc:" + sha256_hex(path_text).substr(0, 12) + ":" + std::string(picture_file_name_of(path_text));
}

bool is_token_separator(char32_t c) {
    // The range check must precede the cast: U+0127 cut to one byte is 0x27, the apostrophe, and
    // would wrongly end a path.
    return is_white_space(c) || (c < 0x80 && k_separators.find(static_cast<char>(c)) != std::string_view::npos);
}

bool is_existing_file(const std::string& path) {
    std::error_code ec;
    // Links are followed, so a link to a file counts and a broken one doesn't. An error counts as
    // no file.
    auto status = fs::status(path, ec);
    return !ec && fs::exists(status) && !fs::is_directory(status);
}

std::vector<std::string> picture_refs_in_text(JsonView value, std::string_view cwd, bool wide,
                                              const FileTest& exists) {
    PictureWalk walk(cwd, wide, exists);
    walk.walk(value);
    return walk.take();
}

std::vector<std::string> picture_refs_in_text(const json& value, std::string_view cwd, bool wide,
                                              const FileTest& exists) {
    return picture_refs_in_text(JsonView(value), cwd, wide, exists);
}

std::vector<std::string_view> path_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    // Only a colon or a slash can be part of a token's start; the bytes between
    // are passed over without decoding.
    while (i < text.size()) {
        std::size_t at = colon_or_slash(text, i);
        if (at >= text.size()) break;
        std::size_t start = std::string_view::npos;
        // The drive letter must lie at or after i, so it can't come from the token just taken. In
        // "/x/c:/d" the first token ends at the colon; without this test "c:/d" would reuse its
        // last letter. The test also keeps at - 1 from wrapping when the colon is the first byte.
        if (text[at] == ':' && at >= i + 1 && drive_at(text, at - 1)) start = at - 1;
        else if (text[at] == '/' && at + 1 < text.size() && (is_ascii_letter(text[at + 1]) || is_ascii_digit(text[at + 1])))
            start = at;
        if (start == std::string_view::npos) {
            // Just one byte is skipped, so in "//srv" the first slash fails and the second still
            // starts "/srv".
            i = at + 1;
            continue;
        }
        // A drive token's own colon doesn't end it.
        std::size_t end = token_end(text, start + (start == at ? 1 : 2));
        tokens.push_back(text.substr(start, end - start));
        i = end;
    }
    return tokens;
}

std::vector<std::string> code_spans(std::string_view text) {
    std::vector<std::string> spans;
    std::size_t open = text.find('`');
    while (open != std::string_view::npos) {
        std::size_t close = text.find('`', open + 1);
        if (close == std::string_view::npos) break;
        std::string span = trim(text.substr(open + 1, close - open - 1));
        // The limit of 399 is in bytes. The newline test drops fenced blocks: the first two of
        // three backticks make an empty span, and the third pairs with the next backtick, across
        // the lines between.
        if (!span.empty() && span.size() <= 399 && span.find('\n') == std::string::npos &&
            span.find('.') != std::string::npos)
            spans.push_back(std::move(span));
        // The search resumes after the closing backtick, so the text between two spans isn't taken
        // for a span.
        open = text.find('`', close + 1);
    }
    return spans;
}

std::vector<std::string> drive_paths(std::string_view text) {
    std::vector<std::string> paths;
    if (text.find(':') == std::string_view::npos) return paths;
    // The start of the text counts as following a separator. Later a drive must follow a real one,
    // so "xC:\a" gives nothing here, though path_tokens would take "C:\a" from it.
    bool after_separator = true;
    std::size_t i = 0;
    while (i < text.size()) {
        if (after_separator && drive_at(text, i)) {
            std::size_t end = i;
            while (end < text.size()) {
                std::size_t next = end;
                // next_char moves `next`, and `end` follows only once the character proves to be
                // part of the path. A colon doesn't stop this loop, so "C:\a.txt:12" stays whole,
                // unlike in path_tokens, while the colon in "C:\a.txt: see" is trimmed below.
                if (is_token_separator(next_char(text, next))) break;
                end = next;
            }
            std::string_view path = text.substr(i, end - i);
            while (!path.empty() && (path.back() == '.' || path.back() == ':')) path.remove_suffix(1);
            paths.emplace_back(path);
            i = end;
            after_separator = false;
            continue;
        }
        after_separator = is_token_separator(next_char(text, i));
    }
    return paths;
}

fs::path pasted_pictures_dir() {
    // Decided afresh on each call, so the answer can change with the state of the runtime folder.
    if (auto runtime = platform::runtime_dir(); runtime && platform::is_private_folder(*runtime))
        return *runtime / "orvel-pasted";
    return platform::cache_dir() / "orvel" / "pasted";
}

std::optional<fs::path> write_pasted_picture(const json& value, std::string_view name) {
    if (value.is_array()) {
        for (const auto& element : value)
            if (auto path = write_pasted_picture(element, name)) return path;
    } else if (value.is_object()) {
        // An image part is a leaf: it matches or gives none, and its inside isn't searched. The
        // null default lets an object without "type" compare unequal instead of throwing.
        if (value.value("type", json()) == "image") {
            auto own = pasted_picture_name(value);
            // Comparing names first means that just a matching picture is decoded. If writing it
            // fails, the loops above go on and may find another part of the same name.
            if (own && *own == name) return written_picture(value, name);
            return std::nullopt;
        }
        for (const auto& field : value)
            if (auto path = write_pasted_picture(field, name)) return path;
    }
    return std::nullopt;
}

}  // namespace orvel
