#pragma once
// The web front end kept inside the program, Brotli-compressed, and looked up
// by request path. The bytes come from a source generated at build time
// (cmake/embed_ui.cmake).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvel {

struct EmbeddedFile {
    std::string_view path;                // "/index.html"
    std::span<const unsigned char> data;  // Brotli stream
    std::size_t plain_size = 0;           // size once decompressed
};

struct ServedFile {
    std::string content_type;
    std::string body;
};

// The generated tables.
std::span<const EmbeddedFile> embedded_ui_files();
std::span<const unsigned char> embedded_window_icon_rgba();

// The content type the window is served for a path, by its extension.
std::string_view ui_content_type(std::string_view path);

// The entry for a request path; its query and fragment are ignored, so
// "/main.js?v=3" finds "/main.js". Null when the path is not in the table.
const EmbeddedFile* find_ui_file(std::span<const EmbeddedFile> table, std::string_view request_path);

// The decompressed file and its content type; fails for a path not in the
// table and for a stream that does not decompress to its recorded size.
Result<ServedFile> serve_ui_file(std::span<const EmbeddedFile> table, std::string_view request_path);

}  // namespace orvel
