#include "tools/browser/job_store.hpp"

#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/text.hpp"
#include "platform/atomic_file.hpp"

namespace orvel {

std::filesystem::path browser_jobs_path(const std::filesystem::path& settings_path) {
    const auto folder = settings_path.has_parent_path() ? settings_path.parent_path() : std::filesystem::path(".");
    return folder / "browser-jobs.json";
}

Result<std::vector<BrowserJob>> read_browser_jobs(std::string_view text) {
    auto doc = parse_json_strict(text, [](std::string_view pointer) {
        auto below = json_pointer_below_element(pointer);
        return below && job_key_repeat_fails(*below);
    });
    if (!doc) return tl::unexpected(doc.error());
    auto is_list = json_expect_list(*doc, "browser-jobs.json");
    if (!is_list) return tl::unexpected(is_list.error());
    std::vector<BrowserJob> jobs;
    for (const Json& item : *doc) {
        auto job = read_browser_job(item);
        if (!job) return tl::unexpected(job.error());
        jobs.push_back(std::move(*job));
    }
    return jobs;
}

std::string browser_jobs_file_text(const std::vector<BrowserJob>& jobs) {
    OrderedJson out = OrderedJson::array();
    for (const BrowserJob& job : jobs) out.push_back(browser_job_file_json(job));
    return dump_pretty(out);
}

BrowserJob* find_browser_job(std::vector<BrowserJob>& jobs, std::string_view id) {
    for (BrowserJob& job : jobs)
        if (job.id == id) return &job;
    return nullptr;
}

BrowserJobStore::BrowserJobStore(std::filesystem::path settings_path)
    : m_file(browser_jobs_path(settings_path)) {}

BrowserJobStore::Held::Held(BrowserJobStore& store) : m_lock(store.m_lock), m_store(store) {}

BrowserJobStore::Held BrowserJobStore::hold() {
    Held held(*this);
    load();
    return held;
}

void BrowserJobStore::load() {
    if (m_loaded) return;
    m_loaded = true;
    auto text = read_file(m_file);
    if (!text) return;
    if (is_valid_utf8(*text)) {
        if (auto jobs = read_browser_jobs(*text)) {
            m_jobs = std::move(*jobs);
            return;
        }
    }
    // The list starts empty and the next save would replace the file: keep
    // what it held beside it, so jobs and their evidence aren't lost to a
    // damaged byte.
    auto kept = m_file;
    kept += fmt::format(".unreadable-{}", now_ms());
    std::error_code ec;
    std::filesystem::rename(m_file, kept, ec);
}

void BrowserJobStore::Held::save() {
    // Uploads and page snapshots are the person's own data: the file is theirs alone.
    (void)platform::write_file_atomic(m_store.m_file, browser_jobs_file_text(m_store.m_jobs),
                                      platform::FileKind::secret);
}

std::string BrowserJobStore::new_id(std::string_view prefix, std::int64_t now) {
    return fmt::format("{}-{}-{}", prefix, now, m_next_id.fetch_add(1));
}

std::shared_ptr<BrowserJobStore> program_browser_jobs(const std::filesystem::path& settings_path) {
    // One store a file, living as long as the program: a route table built
    // again (a new port) finds the jobs and the id counter where they were.
    static std::mutex lock;
    static std::map<std::filesystem::path, std::shared_ptr<BrowserJobStore>> stores;
    std::lock_guard held(lock);
    auto& store = stores[browser_jobs_path(settings_path)];
    if (!store) store = std::make_shared<BrowserJobStore>(settings_path);
    return store;
}

}  // namespace orvel
