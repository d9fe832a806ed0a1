#include "tools/browser/job_store.hpp"

#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/text.hpp"
#include "platform/atomic_file.hpp"

namespace orvel {

namespace {

namespace fs = std::filesystem;

// Every job ever made, with its evidence and page, and in a file of an
// earlier version the content of every waiting upload (up to 32 MB each): a
// file past this is no job list of ours.
constexpr std::size_t k_jobs_file_limit = 256 * 1024 * 1024;
// A kept upload file is larger than its 32 MB content only by a damage.
constexpr std::uintmax_t k_upload_file_limit = 64 * 1024 * 1024;
constexpr std::string_view k_upload_file_key = "base64_file";

fs::path settings_folder(const fs::path& settings_path) {
    return settings_path.has_parent_path() ? settings_path.parent_path() : fs::path(".");
}

// The name of the file that keeps an action's upload: the action's id, which
// this program made, and ".b64". An id of other characters (a hand-edited
// file) keeps its content in the job file.
std::optional<std::string> upload_file_name(std::string_view action_id) {
    if (action_id.empty()) return std::nullopt;
    for (char c : action_id) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!plain) return std::nullopt;
    }
    return std::string(action_id) + ".b64";
}

Result<std::string> read_kept_upload(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) return fail("not a file");
    const auto size = fs::file_size(path, ec);
    if (ec || size > k_upload_file_limit) return fail("too large");
    return read_file(path, k_upload_file_limit);
}

// While the job file's text is built, each kept upload's content waits here
// and its action names the file instead; then all is put back as it was.
class ContentSetAside {
public:
    void set_aside(Json& args, const std::string& file_name) {
        Moved moved{&args, std::move(args["base64"].get_ref<std::string&>()), std::nullopt};
        if (auto own = args.find(k_upload_file_key); own != args.end()) moved.own_key = std::move(*own);
        args["base64"] = "";
        args[std::string(k_upload_file_key)] = file_name;
        m_moved.push_back(std::move(moved));
    }
    ~ContentSetAside() {
        for (Moved& moved : m_moved) {
            (*moved.args)["base64"] = std::move(moved.content);
            if (moved.own_key)
                (*moved.args)[std::string(k_upload_file_key)] = std::move(*moved.own_key);
            else
                moved.args->erase(std::string(k_upload_file_key));
        }
    }

private:
    struct Moved {
        Json* args;
        std::string content;
        std::optional<Json> own_key;
    };
    std::vector<Moved> m_moved;
};

}  // namespace

std::filesystem::path browser_jobs_path(const std::filesystem::path& settings_path) {
    return settings_folder(settings_path) / "browser-jobs.json";
}

std::filesystem::path browser_uploads_path(const std::filesystem::path& settings_path) {
    return settings_folder(settings_path) / "browser-uploads";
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
    : m_file(browser_jobs_path(settings_path)), m_uploads(browser_uploads_path(settings_path)) {}

BrowserJobStore::Held::Held(BrowserJobStore& store) : m_lock(store.m_lock), m_store(store) {}

BrowserJobStore::Held BrowserJobStore::hold() {
    Held held(*this);
    load();
    return held;
}

void BrowserJobStore::load() {
    if (m_loaded) return;
    m_loaded = true;
    auto text = read_store_file(m_file, k_jobs_file_limit);
    if (text && !*text) return;
    if (text && is_valid_utf8(**text)) {
        if (auto jobs = read_browser_jobs(**text)) {
            m_jobs = std::move(*jobs);
            restore_uploads();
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

Result<void> BrowserJobStore::Held::save() { return m_store.save(); }

void BrowserJobStore::Held::revert() {
    m_store.m_loaded = false;
    m_store.m_jobs.clear();
    m_store.m_kept.clear();
    m_store.load();
}

Result<void> BrowserJobStore::save() {
    const std::set<std::string> kept = keep_uploads();
    std::string text;
    {
        ContentSetAside aside;
        for (BrowserJob& job : m_jobs) {
            for (BrowserCommand& command : job.commands) {
                if (!holds_upload_content(command)) continue;
                auto name = upload_file_name(command.id);
                if (name && kept.contains(*name)) aside.set_aside(command.args, *name);
            }
        }
        text = browser_jobs_file_text(m_jobs);
    }
    // Uploads and page snapshots are the person's own data: the file is theirs alone.
    auto written = platform::write_file_atomic(m_file, text, platform::FileKind::secret);
    if (!written) return fail("Couldn't save the browser jobs: " + written.error());
    remove_uploads_but(kept);
    return {};
}

std::set<std::string> BrowserJobStore::keep_uploads() {
    std::set<std::string> names;
    for (const BrowserJob& job : m_jobs) {
        for (const BrowserCommand& command : job.commands) {
            if (!holds_upload_content(command)) continue;
            auto name = upload_file_name(command.id);
            // A repeated id (a hand-edited file) keeps its content inline.
            if (!name || names.contains(*name)) continue;
            if (!m_kept.contains(*name)) {
                const std::string& content = command.args["base64"].get_ref<const std::string&>();
                if (!platform::write_file_atomic(m_uploads / *name, content, platform::FileKind::secret)) continue;
                m_kept.insert(*name);
            }
            names.insert(*name);
        }
    }
    return names;
}

void BrowserJobStore::remove_uploads_but(const std::set<std::string>& names) {
    // The folder's listing, not only what this run wrote: a run that ended
    // between writing an upload and the job file leaves its file behind.
    std::error_code ec;
    for (fs::directory_iterator it(m_uploads, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".b64") || names.contains(name)) continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
    std::erase_if(m_kept, [&](const std::string& name) { return !names.contains(name); });
}

void BrowserJobStore::restore_uploads() {
    for (BrowserJob& job : m_jobs) {
        for (BrowserCommand& command : job.commands) {
            if (command.action != "upload" || !command.args.is_object()) continue;
            auto named = command.args.find(k_upload_file_key);
            if (named == command.args.end() || !named->is_string()) continue;
            const std::string name = named->get<std::string>();
            command.args.erase(named);
            // Only the file this action's own id names: a job file is no
            // way to read another file.
            if (upload_file_name(command.id) != name) continue;
            auto content = read_kept_upload(m_uploads / name);
            if (!content || content->empty()) continue;
            command.args["base64"] = std::move(*content);
            m_kept.insert(name);
        }
    }
}

std::string BrowserJobStore::new_id(std::string_view prefix, std::int64_t now) {
    return fmt::format("{}-{}-{}", prefix, now, m_next_id.fetch_add(1));
}

}  // namespace orvel
