/*
 * Lists the PNG files of one folder as JSON and hands out a single one by name. Both handlers
 * leave the reading of the disk to run_blocking and await it before they build the reply. A
 * requested name is checked in two steps: as plain text before a path is made of it, then for its
 * ending inside the blocking job.
 */
#include "api/created.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "api/guard.hpp"
#include "app/orvel_folders.hpp"
#include "app/activity_log.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/plain_file.hpp"

namespace orvel {
namespace {

// Far above any picture this PC makes.
constexpr std::size_t k_picture_size_limit = 256u * 1024 * 1024;

// The file time as milliseconds since the Unix epoch; none before the epoch.
std::optional<std::int64_t> epoch_ms(std::filesystem::file_time_type t) {
    using namespace std::chrono;
    auto sys = file_clock::to_sys(t);
    auto ms = duration_cast<milliseconds>(sys.time_since_epoch()).count();
    // Tested on the unrounded time, because duration_cast cuts toward zero: half a millisecond
    // before the epoch would become 0 and pass.
    if (sys.time_since_epoch().count() < 0) return std::nullopt;
    return ms;
}

}  // namespace

bool is_picture_name(std::string_view name) {
    std::string lower = to_lower_ascii(name);
    // The length comes first, since size() - 4 would wrap around for a shorter name and compare
    // would throw.
    return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".png") == 0;
}

std::vector<CreatedPicture> list_created_pictures(const std::filesystem::path& dir) {
    std::vector<CreatedPicture> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    // An error while stepping ends the loop without throwing, and the pictures found so far are
    // still returned.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        std::string name = decode_lossy(it->path().filename().string());
        if (!is_picture_name(name)) continue;
        // An entry whose time can't be read is skipped; its separate error code keeps that from
        // ending the loop.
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

bool is_plain_picture_name(std::string_view name) {
    // Two dots are refused anywhere, so "a..png" fails too. The colon matters on Windows, where
    // joining "D:x.png" to a folder on another drive would drop the folder.
    return !name.empty() && name.find_first_of("/\\:") == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

Task<http::Reply> get_created(http::Request) {
    auto list_pictures = [] { return list_created_pictures(created_dir()); };
    auto pictures = co_await run_blocking(std::move(list_pictures));
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : pictures) list.push_back({{"name", p.name}, {"time", p.time}});
    co_return http::json_response(200, nlohmann::json{{"pictures", std::move(list)}});
}

Task<http::Reply> get_created_file(ApiDeps deps, http::Request request) {
    auto it = request.query_values.find("name");
    // A missing name becomes an empty one, which the next check answers with 400.
    std::string name = it == request.query_values.end() ? std::string() : it->second;
    if (!is_plain_picture_name(name)) co_return error_response(*deps.log, 400, "Not a picture name.");
    // Only a picture that is itself in the folder: a link placed there could
    // otherwise hand out any file of the PC.
    auto read_picture = [path = created_dir() / name]() -> Result<std::string> {
        if (!is_picture_name(path.filename().string())) return fail("not a picture");
        return platform::read_plain_file(path, k_picture_size_limit);
    };
    auto bytes = co_await run_blocking(std::move(read_picture));
    // A name without the ".png" ending gets the same 404 as a failed read.
    if (!bytes) co_return error_response(*deps.log, 404, "That picture isn't on the PC any more.");
    http::Response r;
    r.headers.set("content-type", "image/png");
    r.body = std::move(*bytes);
    co_return r;
}

}  // namespace orvel
