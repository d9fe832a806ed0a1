#pragma once
// Folders only this user may use, for short-lived files that no other account
// of the PC may plant, swap or read: a link or a folder another account made
// at the path is refused, never followed or used.

#include <cstddef>
#include <filesystem>

#include "core/result.hpp"

namespace orvel::platform {

// Whether `path` is a real folder (not a link to one) that belongs to this
// user and gives no rights to anyone else.
bool is_private_folder(const std::filesystem::path& path);

// Makes `path` such a folder when nothing is there (its parents as usual) and
// checks what is there. A folder already there is never changed: one that
// belongs to another account or that others may use is refused, as is a
// link or a file. Fails with a short text.
Result<void> make_private_folder(const std::filesystem::path& path);

// Takes every right of other accounts off `folder`, the files in it and the
// folders below it down to `depth` levels: for a folder of the program's own
// that an earlier version left readable by all. A link is never followed, and
// nothing that belongs to another account is changed. At most `limit`
// entries are looked at. A mend, not a check: what can't be changed is left.
void keep_to_user(const std::filesystem::path& folder, int depth, std::size_t limit = 10'000);

}  // namespace orvel::platform
