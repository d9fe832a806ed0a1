/*
 * Claims a name by creating an empty file under it, then has the bytes written to that same path.
 * Creating the file only if it is absent makes the test and the claim one step, so no other saver
 * can slip in between.
 */
#include "tools/new_file.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "platform/atomic_file.hpp"

namespace orvel::tools {

namespace {

// Past this many taken names the folder is not ours to fill.
constexpr int k_name_tries = 1000;

// "cat.png" with 2 gives "cat-2.png"; a name without an extension gets the number at its end.
std::string numbered(std::string_view name, int n) {
    std::filesystem::path path{std::string(name)};
    return fmt::format("{}-{}{}", path.stem().string(), n, path.extension().string());
}

}  // namespace

Result<std::filesystem::path> claim_new_file(const std::filesystem::path& folder, std::string_view name) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (int n = 1; n <= k_name_tries; ++n) {
        auto path = folder / (n == 1 ? std::string(name) : numbered(name, n));
        // "x": fails when the name is taken, never opening what is there.
        std::FILE* file = std::fopen(path.c_str(), "wbx");
        if (file) {
            std::fclose(file);
            return path;
        }
        // Only a taken name is worth another number. A folder that couldn't be created shows up
        // here too, as fopen's error.
        if (errno != EEXIST) return fail(system_error_text(errno));
    }
    return fail(fmt::format("no free name like {} in {}", name, folder.string()));
}

Result<std::filesystem::path> save_new_file(const std::filesystem::path& folder, std::string_view name,
                                            std::string_view bytes) {
    auto path = claim_new_file(folder, name);
    if (!path) return path;
    auto written = platform::write_file_atomic(*path, bytes);
    if (!written) {
        std::error_code ec;
        // The claimed file would otherwise stay behind; `ec` keeps a failed removal from throwing
        // over the write's error.
        std::filesystem::remove(*path, ec);
        return fail(written.error());
    }
    return path;
}

}  // namespace orvel::tools
