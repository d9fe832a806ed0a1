#pragma once
// The phone's file browser: the starting places and a folder's entries, a
// file sent to the phone, and a file from the phone saved into a folder.
//
// The phone may read and write anywhere the person can, which is the point;
// what it may not reach is this program's own data (settings, identity,
// devices, other PCs' codes, the Drive store, the secret key) and, for
// writing, the places whose files run by themselves or let someone in: the
// folders whose programs start at login, service units, the shell's start-up
// files, the SSH keys, and agents' settings files, which hold commands the
// agent runs.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/async.hpp"
#include "http/api.hpp"
#include "links/deps.hpp"

namespace orvel {

namespace platform { class SecretProtector; }

// The largest file sent to the phone: 45 MiB.
inline constexpr std::uint64_t k_file_send_limit = 47'185'920;
// A folder listing holds at most this many entries, read in the order the
// system yields them (and then sorted): the answer stays a few megabytes
// however large the folder.
inline constexpr std::size_t k_listed_entries = 50'000;

// Places that the browser keeps out of reach, as resolved paths.
class KeptPlaces {
public:
    explicit KeptPlaces(std::vector<std::filesystem::path> folders, std::vector<std::filesystem::path> files = {},
                        bool agent_settings = false);
    // The folders that hold this program's own data: settings.json's and
    // the secret key's.
    static KeptPlaces of_program(const std::filesystem::path& settings_path,
                                 const platform::SecretProtector& secrets);
    // Those, and the places whose files run by themselves (see above).
    static KeptPlaces for_saving(const std::filesystem::path& settings_path,
                                 const platform::SecretProtector& secrets);

    // True when the resolved path `path` is one of the folders or inside one.
    bool covers(const std::filesystem::path& path) const;
    // True when a new file named `name` may not be made in the folder that
    // `folder` resolved to (`asked` as the caller named it): the folder is
    // covered, the file is one of the kept files, or it is an agent's
    // settings file (".claude/settings*.json") where those are kept.
    bool keeps_file(const std::filesystem::path& folder, const std::filesystem::path& asked,
                    const std::string& name) const;

private:
    std::vector<std::filesystem::path> m_folders;
    std::vector<std::filesystem::path> m_files;
    bool m_agent_settings;
};

// GET /v1/orvel/files/list?path=…: the starting places, or a folder's entries.
Task<http::Reply> get_files_list(LinksDeps deps, http::Request request);
// GET /v1/orvel/files/get?path=…: one file's bytes, streamed.
Task<http::Reply> get_files_get(LinksDeps deps, http::Request request);
// POST /v1/orvel/files/put?folder=…&name=…: the body saved as a new file.
Task<http::Reply> post_files_put(LinksDeps deps, http::Request request);

}  // namespace orvel
