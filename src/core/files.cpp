#include "core/files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace orvel {

std::string system_error_text(int err) { return std::strerror(err); }

namespace {

std::string too_large(const fs::path& path, std::size_t limit) {
    return fmt::format("{} is larger than {} bytes", path.string(), limit);
}

// The file's bytes once `status` (the path's, a link followed) said it is a
// regular file: never more than `limit`, whatever its size said, since it may
// grow between the look and the read.
Result<std::string> read_regular(const fs::path& path, std::size_t limit) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec && size > limit) return fail(too_large(path, limit));
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int err = errno;
        return fail("couldn't open " + path.string() + ": " + system_error_text(err));
    }
    constexpr std::size_t k_piece = 64 * 1024;
    std::string out;
    while (in) {
        const std::size_t used = out.size();
        if (used > limit) return fail(too_large(path, limit));
        out.resize(used + k_piece);
        in.read(out.data() + used, static_cast<std::streamsize>(k_piece));
        out.resize(used + static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return fail("couldn't read " + path.string());
    if (out.size() > limit) return fail(too_large(path, limit));
    return out;
}

}  // namespace

Result<std::optional<std::string>> read_store_file(const fs::path& path, std::size_t limit) {
    // Looked at before the open: opening a pipe with no writer would wait for
    // one, and the open of a file is all std::ifstream lets us ask for.
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    if (ec) return fail("couldn't look at " + path.string() + ": " + ec.message());
    if (!fs::is_regular_file(status)) return fail(path.string() + " is not a regular file");
    auto text = read_regular(path, limit);
    if (!text) return tl::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

Result<std::string> read_file(const fs::path& path, std::size_t limit) {
    auto text = read_store_file(path, limit);
    if (!text) return tl::unexpected(text.error());
    if (!*text) return fail("couldn't open " + path.string() + ": " + system_error_text(ENOENT));
    return std::move(**text);
}

}  // namespace orvel
