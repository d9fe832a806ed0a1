/*
 * Turns a request path into a file of the embedded front end: the path is cut at its query or
 * fragment, looked up by exact match, and the entry found is decompressed anew for each call.
 */
#include "shell/embedded_ui.hpp"

#include <brotli/decode.h>

#include <fmt/format.h>

namespace orvel {
namespace {

std::string_view without_query(std::string_view request_path) {
    // The earlier of the two marks ends the path: "/main.js?v=3#top" is cut at index 8, giving
    // "/main.js".
    auto end = request_path.find_first_of("?#");
    return end == std::string_view::npos ? request_path : request_path.substr(0, end);
}

bool ends_with(std::string_view text, std::string_view tail) {
    // Length first: for a text shorter than the tail the subtraction would wrap.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

Result<std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.plain_size, '\0');
    // Goes in as the buffer's room and comes back as the bytes written: a longer stream fails in
    // the decoder, a shorter one in the size comparison.
    std::size_t size = out.size();
    auto rc = BrotliDecoderDecompress(file.data.size(), file.data.data(), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != file.plain_size)
        return fail(fmt::format("{} is damaged in this build", file.path));
    return out;
}

}  // namespace

std::string_view ui_content_type(std::string_view path) {
    if (ends_with(path, ".html")) return "text/html";
    if (ends_with(path, ".js")) return "text/javascript";
    if (ends_with(path, ".css")) return "text/css";
    return "application/octet-stream";
}

const EmbeddedFile* find_ui_file(std::span<const EmbeddedFile> table, std::string_view request_path) {
    auto path = without_query(request_path);
    for (const auto& file : table)
        if (file.path == path) return &file;
    return nullptr;
}

Result<ServedFile> serve_ui_file(std::span<const EmbeddedFile> table, std::string_view request_path) {
    const EmbeddedFile* file = find_ui_file(table, request_path);
    if (file == nullptr) return fail(fmt::format("{} is not part of the window", without_query(request_path)));
    auto body = decompress(*file);
    if (!body) return tl::unexpected(body.error());
    return ServedFile{std::string(ui_content_type(file->path)), std::move(*body)};
}

}  // namespace orvel
