/*
 * Lists the .png entries of one folder, newest first, and tells whether a name is a bare file
 * name. What can't be read is left out rather than reported, so a missing folder gives an empty
 * list, not an error.
 */
#include "server_created.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/text.hpp"

namespace orvel {
namespace {

// The file time as milliseconds since the Unix epoch; none before the epoch.
std::optional<std::int64_t> epoch_ms(std::filesystem::file_time_type t) {
    using namespace std::chrono;
    auto sys = file_clock::to_sys(t);
    auto ms = duration_cast<milliseconds>(sys.time_since_epoch()).count();
    // The cast cuts toward zero, so half a millisecond before the epoch would become 0; the sign
    // is taken from the uncut time.
    if (sys.time_since_epoch().count() < 0) return std::nullopt;
    return ms;
}

}  // namespace

std::vector<CreatedPicture> list_created_pictures(const std::filesystem::path& dir) {
    std::vector<CreatedPicture> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        std::string name = decode_lossy(it->path().filename().string());
        std::string lower = to_lower_ascii(name);
        if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".png") != 0) continue;
        auto written = it->last_write_time(entry_ec);
        if (entry_ec) continue;
        auto ms = epoch_ms(written);
        if (!ms) continue;
        out.push_back({name, *ms});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const CreatedPicture& a, const CreatedPicture& b) { return a.time > b.time; });
    return out;
}

// Refuses ".." anywhere, so "a..png" fails too; the ending is not checked here.
bool is_plain_picture_name(std::string_view name) {
    return !name.empty() && name.find_first_of("/\\:") == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

}  // namespace orvel
