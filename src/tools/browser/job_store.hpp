#pragma once
// Every browser job ever made, in creation order, behind one lock: loaded
// from browser-jobs.json at the first use and written whole after every
// change. The agents' tools, the phone's routes and the extension's routes
// share one store, so their operations never interleave.
//
// The content of an upload that waits to be carried out (up to 32 MB each)
// is kept in a file of its own in the folder browser-uploads beside it,
// written once, and named in the job file by the action's args
// "base64_file" in place of its "base64"; a job file that holds the content
// itself (as earlier versions wrote it) reads as well.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "tools/browser/job_records.hpp"

namespace orvel {

// The settings file's folder joined with "browser-jobs.json" ("." when the
// settings path has no folder).
std::filesystem::path browser_jobs_path(const std::filesystem::path& settings_path);

// The file's jobs: one JSON array of job records; anything else (a repeated
// key in a record, text after the array) fails the whole read.
Result<std::vector<BrowserJob>> read_browser_jobs(std::string_view text);
// The file's text: two-space indented, every field in declared order, "[]"
// when empty.
std::string browser_jobs_file_text(const std::vector<BrowserJob>& jobs);

// The folder of the waiting uploads' contents, beside the job file.
std::filesystem::path browser_uploads_path(const std::filesystem::path& settings_path);

// The first job with exactly that id, or none.
BrowserJob* find_browser_job(std::vector<BrowserJob>& jobs, std::string_view id);

class BrowserJobStore {
public:
    explicit BrowserJobStore(std::filesystem::path settings_path);
    BrowserJobStore(const BrowserJobStore&) = delete;
    BrowserJobStore& operator=(const BrowserJobStore&) = delete;

    // Exclusive use of the loaded list for as long as it lives. Never held
    // across a wait on the network or on another task.
    class Held {
    public:
        std::vector<BrowserJob>& jobs() { return m_store.m_jobs; }
        BrowserJob* find(std::string_view id) { return find_browser_job(m_store.m_jobs, id); }
        // Writes the whole list. A failure leaves the list in memory as it
        // is: the caller either takes its change back with `revert` or knows
        // that the next save makes it again.
        [[nodiscard]] Result<void> save();
        // Puts the list back as the file holds it: every job and action
        // reached through this hold before is gone.
        void revert();

    private:
        friend class BrowserJobStore;
        explicit Held(BrowserJobStore& store);
        std::unique_lock<std::mutex> m_lock;
        BrowserJobStore& m_store;
    };

    // Takes the lock, loading the file at the first use.
    [[nodiscard]] Held hold();

    // "{prefix}-{now}-{n}", n counting up from 1 over jobs and actions alike.
    std::string new_id(std::string_view prefix, std::int64_t now);

    const std::filesystem::path& file() const { return m_file; }

private:
    void load();
    Result<void> save();
    // Puts the kept contents back into the uploads that name them.
    void restore_uploads();
    // Writes the uploads' contents not written yet; gives the names of the
    // files that hold them.
    std::set<std::string> keep_uploads();
    void remove_uploads_but(const std::set<std::string>& names);

    const std::filesystem::path m_file;
    const std::filesystem::path m_uploads;
    std::mutex m_lock;
    bool m_loaded = false;
    std::vector<BrowserJob> m_jobs;
    // Upload files known to hold their action's content.
    std::set<std::string> m_kept;
    std::atomic<std::uint64_t> m_next_id{1};
};


}  // namespace orvel
