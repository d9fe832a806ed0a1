#include "update/update.hpp"

#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/app_info.hpp"
#include "core/files.hpp"
#include "core/own_strand.hpp"
#include "core/placeholder_host.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "platform/executable.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "app/activity_log.hpp"
#include "app/endpoints.hpp"
#include "app/state.hpp"  // the wrappers for callers that still hand in the state
#include "core/clock.hpp"
#include "update/installs.hpp"

namespace orvel {
namespace {

constexpr std::uintmax_t k_smallest_update = 500'000;

// The product fetches updates over https only; tests may allow their
// loopback fakes.
bool https_only(const Endpoints& endpoints) { return !endpoints.allow_loopback_http; }

Result<void> refuse_plain_http(const Endpoints& endpoints, const std::string& url) {
    if (https_only(endpoints) && url.rfind("https://", 0) != 0) return fail("only https addresses are allowed (" + url + ")");
    return {};
}

UpdateStatus problem(std::string message) {
    UpdateStatus s;
    s.current = current_version();
    s.state = "problem";
    s.message = std::move(message);
    return s;
}

// The file a download goes into. Every step is file work, so the download
// hands each one to the blocking pool as a job and never runs it itself.
class UpdateFile {
public:
    explicit UpdateFile(std::filesystem::path path) : m_path(std::move(path)) {}

    // Opens the file afresh in our private update folder (0700).
    Result<void> open() {
        auto dir = m_path.parent_path();
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        m_out.open(m_path, std::ios::binary | std::ios::trunc);
        if (!m_out) return fail(system_error_text(errno));
        return {};
    }
    Result<void> append(const std::string& bytes) {
        m_out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!m_out) return fail(system_error_text(errno));
        return {};
    }
    Result<void> close() {
        if (!m_out.is_open()) return {};
        m_out.close();
        if (!m_out) return fail(system_error_text(errno));
        return {};
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::ofstream m_out;
};

// Pieces are gathered up to this size before they go to the file: one hop to
// the blocking pool per batch instead of one per piece.
constexpr std::size_t k_write_batch = 1 << 20;

// Hands `bytes` to the file on the blocking pool and empties them.
Task<Result<void>> append_batch(std::shared_ptr<UpdateFile> file, std::string& bytes) {
    auto append = [file, batch = std::move(bytes)] { return file->append(batch); };
    bytes.clear();
    return run_blocking(std::move(append));
}

// Streams the answer's body into `file`; gives the number of bytes. Its
// race with the stall timer is run through on_own_strand.
Task<Result<std::uintmax_t>> receive_into(std::unique_ptr<http::ResponseStream> stream,
                                          std::shared_ptr<UpdateFile> file, std::chrono::milliseconds stall_limit) {
    using namespace asio::experimental::awaitable_operators;
    std::uintmax_t size = 0;
    std::string batch;
    auto ex = co_await asio::this_coro::executor;
    while (true) {
        asio::steady_timer stall(ex, stall_limit);
        auto got = co_await (stream->next() || stall.async_wait(asio::use_awaitable));
        if (got.index() == 1)
            co_return fail(fmt::format("The download stopped early: no data for {} seconds",
                                       stall_limit.count() / 1000));
        auto piece = std::get<0>(std::move(got));
        if (!piece) co_return fail(fmt::format("The download stopped early: {}", piece.error()));
        if (!*piece) break;
        batch += **piece;
        size += (*piece)->size();
        if (batch.size() < k_write_batch) continue;
        if (auto written = co_await append_batch(file, batch); !written)
            co_return fail(fmt::format("Couldn't save the update: {}", written.error()));
    }
    if (auto written = co_await append_batch(file, batch); !written)
        co_return fail(fmt::format("Couldn't save the update: {}", written.error()));
    co_return size;
}

// The update's bytes, or the system's reason alone: the window shows it as it is.
Result<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(system_error_text(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(system_error_text(errno ? errno : EIO));
    return bytes;
}

// Puts a finished download in place under the install lock, so an install
// never reads a file that a second download is writing.
Task<Result<void>> land_download(std::shared_ptr<UpdateInstalls> installs, std::filesystem::path part,
                                 std::filesystem::path path) {
    auto land = [installs, part, path]() -> Result<void> {
        auto installing = installs->hold();
        std::error_code ec;
        std::filesystem::rename(part, path, ec);
        if (ec) return fail(ec.message());
        return {};
    };
    co_return co_await run_blocking(std::move(land));
}

Result<void> write_whole(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fail(system_error_text(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return fail(system_error_text(errno));
    return {};
}

}  // namespace

std::filesystem::path update_download_dir() {
    return platform::local_data_dir() / std::string(k_app_identifier) / "updates";
}

Task<UpdateStatus> check_for_update(UpdateDeps deps) {
    std::string url = deps.endpoints->update_feed;
    // A placeholder feed never resolves: a build without a feed is not a
    // failure to report, and nothing is asked.
    if (is_placeholder_address(url)) {
        UpdateStatus unset;
        unset.current = current_version();
        unset.state = "unset";
        unset.message = std::string(k_updates_not_set_up);
        co_return unset;
    }
    if (auto r = refuse_plain_http(*deps.endpoints, url); !r)
        co_return problem(fmt::format("Couldn't reach the website: {}", r.error()));
    http::ClientRequest req;
    req.url = url;
    req.timeout = std::chrono::seconds(20);
    req.https_only = https_only(*deps.endpoints);
    // Opened rather than sent whole: a body that breaks off or runs out of
    // time after the answer came is the answer's fault, not the connection's.
    auto answer = co_await deps.client->open(req);
    if (!answer) co_return problem(fmt::format("Couldn't reach the website: {}", answer.error()));
    auto stream = std::move(*answer);
    if (stream->status() < 200 || stream->status() > 299)
        co_return problem(fmt::format("The website answered {}.", stream->status()));
    std::string body;
    while (true) {
        auto piece = co_await stream->next();
        if (!piece) co_return problem("The website's answer didn't make sense.");
        if (!*piece) break;
        body += **piece;
    }
    co_return status_from_feed(body);
}

Task<Result<std::filesystem::path>> fetch_update(UpdateDeps deps, std::string url,
                                                 std::chrono::milliseconds stall_limit) {
    if (auto r = refuse_plain_http(*deps.endpoints, url); !r)
        co_return fail(fmt::format("Couldn't download the update: {}", r.error()));
    http::ClientRequest req;
    req.url = url;
    req.https_only = https_only(*deps.endpoints);
    auto opened = co_await deps.client->open(req);
    if (!opened) co_return fail(fmt::format("Couldn't download the update: {}", opened.error()));
    auto stream = std::move(*opened);
    if (stream->status() < 200 || stream->status() > 299)
        co_return fail(fmt::format("The download failed ({}).", stream->status()));

    auto path = update_download_dir() / update_file_name(url);
    // Written beside its final name and moved there at the end.
    auto part = path;
    part += ".part";
    auto file = std::make_shared<UpdateFile>(part);
    auto open_file = [file] { return file->open(); };
    if (auto opened_file = co_await run_blocking(std::move(open_file)); !opened_file)
        co_return fail(fmt::format("Couldn't save the update: {}", opened_file.error()));
    auto received = co_await on_own_strand(receive_into(std::move(stream), file, stall_limit));
    // Closed on the blocking pool whatever happened, like every other step.
    auto close_file = [file] { return file->close(); };
    auto closed = co_await run_blocking(std::move(close_file));
    if (!received) co_return fail(received.error());
    if (!closed) co_return fail(fmt::format("Couldn't save the update: {}", closed.error()));
    auto landed = co_await land_download(deps.installs, part, path);
    if (!landed) co_return fail(fmt::format("Couldn't save the update: {}", landed.error()));
    deps.log->info(fmt::format("Downloaded version update ({} MB)", *received / 1'048'576));
    co_return path;
}

SwapTarget running_swap_target() { return {platform::find_current_executable(), write_whole}; }

Result<void> swap_in_update(UpdateInstalls& installs, ActivityLog& log, const std::filesystem::path& download,
                            const SwapTarget& target) {
    auto installing = installs.hold();
    std::error_code ec;
    auto size = std::filesystem::file_size(download, ec);
    if (ec || size < k_smallest_update) return fail("The downloaded update looks wrong — check for updates again.");
    auto bytes = read_whole(download);
    if (!bytes) return tl::unexpected(bytes.error());
    // A file that changed under us since its size was taken is no update.
    if (bytes->size() != size) return fail("The downloaded update looks wrong — check for updates again.");
    if (!platform::has_executable_mark(std::string_view(*bytes).substr(0, 64)))
        return fail("The download was damaged or blocked — check for updates again.");
    if (!target.executable) return tl::unexpected(target.executable.error());
    const std::filesystem::path& executable = *target.executable;
    if (!platform::check_same_publisher(download, executable))
        return fail("The download was damaged or blocked — check for updates again.");

    auto aside = leftover_executable_path(executable);
    auto mode = std::filesystem::status(executable, ec).permissions();
    std::filesystem::remove(aside, ec);
    std::filesystem::rename(executable, aside, ec);
    if (ec) return fail(fmt::format("Couldn't move the old version aside: {}", ec.message()));
    if (auto w = target.write(executable, *bytes); !w) {
        std::filesystem::rename(aside, executable, ec);
        return fail(fmt::format("Couldn't write the new version: {}", w.error()));
    }
    // The new file starts with the old one's rights, so it can be run at all.
    std::filesystem::permissions(executable, mode, ec);
    if (auto started = platform::start_detached({executable.string(), std::string(k_after_update_switch)}); !started) {
        std::filesystem::remove(executable, ec);
        std::filesystem::rename(aside, executable, ec);
        return fail(fmt::format("Couldn't start the new version: {}", started.error()));
    }
    log.info("Updated to the new version");
    return {};
}

Result<void> swap_in_update(UpdateInstalls& installs, ActivityLog& log, const std::filesystem::path& download) {
    return swap_in_update(installs, log, download, running_swap_target());
}

Task<void> exit_after_update(std::shared_ptr<Clock> clock, std::function<void()> exit_app) {
    co_await clock->wait_ms(1200);
    exit_app();
}

Task<void> auto_update_task(UpdateDeps deps, std::function<void()> exit_app, SwapTarget target) {
    co_await deps.clock->wait_ms(180'000);
    while (true) {
        auto status = co_await check_for_update(deps);
        if (status.state == "available") {
            deps.log->info(fmt::format("Updating itself to {}", status.latest));
            auto path = co_await fetch_update(deps, status.url);
            Result<void> installed;
            if (!path) {
                installed = tl::unexpected(path.error());
            } else {
                auto install = [installs = deps.installs, log = deps.log, p = *path, target] {
                    return swap_in_update(*installs, *log, p, target);
                };
                installed = co_await run_blocking(std::move(install));
            }
            if (installed) {
                co_await exit_after_update(deps.clock, exit_app);
                co_return;
            }
            deps.log->add("err", fmt::format("Couldn't update itself: {}", installed.error()));
        }
        co_await deps.clock->wait_ms(1'800'000);
    }
}

}  // namespace orvel
