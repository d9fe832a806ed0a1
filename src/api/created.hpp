#pragma once
// The pictures made on this PC, as the phone lists and fetches them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "http/api.hpp"
#include "api/deps.hpp"

namespace orvel {

struct CreatedPicture {
    std::string name;
    std::int64_t time = 0;  // last write, ms since the epoch
};

// The ".png" files of `dir` (any case), newest first; files with equal times
// keep the listing's order. A folder that can't be read gives none.
std::vector<CreatedPicture> list_created_pictures(const std::filesystem::path& dir);

// A name ending in ".png", in any case: what the folder's pictures are called.
bool is_picture_name(std::string_view name);

// A plain file name: not empty, no "/", "\" or ":", no "..".
bool is_plain_picture_name(std::string_view name);

// GET /v1/orvel/created and GET /v1/orvel/created/file?name=….
Task<http::Reply> get_created(http::Request request);
Task<http::Reply> get_created_file(ApiDeps deps, http::Request request);

}  // namespace orvel
