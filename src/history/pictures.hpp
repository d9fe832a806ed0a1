#pragma once
// Pictures in a Claude chat: a photo the phone sent, a picture pasted into the
// chat (Base64 inside the transcript) or a picture file on this PC that a
// message or a tool names. Each gets a short name that depends only on the
// text it is made from, because the picture route computes the same names
// again when the phone asks for one.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel {

// "photo-", ASCII letters and digits, ".jpg"; at most 39 bytes.
bool is_phone_photo_name(std::string_view file_name);

// "inline/{16 hex digits}.{ext}" of an image part's source.data, or none when
// that is not a text. The part's type is the caller's to check.
std::optional<std::string> pasted_picture_name(const nlohmann::json& part);

// "pc:{12 hex digits}:{file name}" of a path (or of a pasted picture's name).
std::string pc_picture_name(std::string_view path_text);

// White space and the 16 characters that end a path in a text.
bool is_token_separator(char32_t c);

// Whether a path names an existing file (not a folder). Tests hand in their
// own, since drive-letter paths never exist here.
using FileTest = std::function<bool(const std::string& path)>;
bool is_existing_file(const std::string& path);

// The picture files a JSON value mentions, in the order found, each once:
// paths under file keys (joined to `cwd` when relative) and paths in texts.
// Wide mode also takes the code spans and drive paths of message texts and
// the entries of "files", without looking at their extensions.
std::vector<std::string> picture_refs_in_text(const nlohmann::json& value, std::string_view cwd, bool wide,
                                              const FileTest& exists = is_existing_file);

// Pieces of a text that the scan above looks at, before any file test.
// Tokens that start with a drive ("C:\") or with "/" and a letter or digit.
std::vector<std::string_view> path_tokens(std::string_view text);
// Trimmed texts between pairs of backticks that look like file names.
std::vector<std::string> code_spans(std::string_view text);
// Drive paths that start a text or follow a separator, without a final "." or ":".
std::vector<std::string> drive_paths(std::string_view text);

// The folder of the pasted pictures, one of this user's own: "orvel-pasted"
// in the runtime folder when that is the user's alone, else "orvel/pasted"
// in the cache folder. Not made here.
std::filesystem::path pasted_pictures_dir();

// Writes the pasted picture of `value` whose name is `name` into the folder
// above (made 0700 when missing) or finds it there already, and gives its
// path; none when no image part has that name, its data isn't Base64, or the
// folder is a link, another account's or open to other accounts.
std::optional<std::filesystem::path> write_pasted_picture(const nlohmann::json& value, std::string_view name);

}  // namespace orvel
