#include "platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/own_strand.hpp"

extern char** environ;

namespace orvel::platform {
namespace {

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read_end >= 0) ::close(read_end);
        read_end = -1;
    }
    void close_write() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
};

Result<void> make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    p.read_end = fds[0];
    p.write_end = fds[1];
    return {};
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    short flags = 0;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

Result<pid_t> spawn(const std::vector<std::string>& argv, SpawnSetup& setup,
                    const std::optional<std::filesystem::path>& working_dir) {
    if (argv.empty() || argv[0].empty()) return fail("no program given");
    if (working_dir) posix_spawn_file_actions_addchdir_np(&setup.actions, working_dir->c_str());
    // Whatever descriptor another thread opened without close-on-exec (a
    // library's socket, a file being read) stays ours: a child holding our
    // listener would keep the port from the next copy after an update.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // Children start with default signal handling and no blocked signals,
    // whatever this process uses.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setflags(&setup.attr,
                             static_cast<short>(setup.flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) return fail(std::string(std::strerror(rc)));
    return pid;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// What is still to be written to the child's standard input.
struct Feed {
    Pipe* pipe = nullptr;
    std::string_view rest;
};

// Writes as much of the input as the pipe takes now; closes the pipe once all
// of it is written or the child stopped reading (EPIPE, with SIGPIPE blocked
// on this thread by the caller).
void feed_some(Feed& feed) {
    while (!feed.rest.empty()) {
        ssize_t put = ::write(feed.pipe->write_end, feed.rest.data(), feed.rest.size());
        if (put > 0) {
            feed.rest.remove_prefix(static_cast<std::size_t>(put));
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno == EAGAIN) return;
        break;
    }
    feed.pipe->close_write();
}

// Reads both pipes until they close or the time limit passes, feeding the
// input at the same time, so a child that answers before it has read all of
// it can't block us (nor we it).
bool drain(Pipe& out, Pipe& err, Feed& feed, ProcessOutput& result,
           std::optional<std::chrono::steady_clock::time_point> deadline) {
    char buf[16384];
    while (out.read_end >= 0 || err.read_end >= 0) {
        pollfd fds[3];
        int n = 0;
        Pipe* which[3];
        for (Pipe* p : {&out, &err}) {
            if (p->read_end < 0) continue;
            fds[n] = {p->read_end, POLLIN, 0};
            which[n++] = p;
        }
        bool feeding = feed.pipe != nullptr && feed.pipe->write_end >= 0;
        if (feeding) {
            fds[n] = {feed.pipe->write_end, POLLOUT, 0};
            which[n++] = feed.pipe;
        }
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            wait_ms = static_cast<int>(left.count());
        }
        int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) return false;
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) continue;
            if (which[i] == feed.pipe) {
                feed_some(feed);
                continue;
            }
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (which[i] == &out ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                which[i]->close_read();
            }
        }
    }
    return true;
}

// Blocks SIGPIPE on this thread while it lives, so a write to a child that
// closed its input fails with EPIPE instead of ending the program; a SIGPIPE
// left pending by such a write is taken before the mask is restored.
class NoPipeSignal {
public:
    NoPipeSignal() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_before);
    }
    ~NoPipeSignal() {
        timespec none{0, 0};
        while (sigtimedwait(&m_pipe, nullptr, &none) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
    }
    NoPipeSignal(const NoPipeSignal&) = delete;
    NoPipeSignal& operator=(const NoPipeSignal&) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_before;
};

// Starts the program of `request` in a process group of its own (so a
// time-out ends whatever it started too) with its output on `out` and `err`
// and its input on `in` (the null device when it has none); keeps our ends.
Result<pid_t> start_piped(const ProcessRequest& request, Pipe& in, Pipe& out, Pipe& err) {
    if (auto r = make_pipe(out); !r) return tl::unexpected(r.error());
    if (auto r = make_pipe(err); !r) return tl::unexpected(r.error());
    SpawnSetup setup;
    if (request.input) {
        if (auto r = make_pipe(in); !r) return tl::unexpected(r.error());
        posix_spawn_file_actions_adddup2(&setup.actions, in.read_end, 0);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&setup.actions, out.write_end, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err.write_end, 2);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    setup.flags = POSIX_SPAWN_SETPGROUP;
    auto pid = spawn(request.argv, setup, request.working_dir);
    if (!pid) return tl::unexpected(pid.error());
    out.close_write();
    err.close_write();
    in.close_read();
    return *pid;
}

}  // namespace

Result<ProcessOutput> run_process(const ProcessRequest& request) {
    Pipe in, out, err;
    auto pid = start_piped(request, in, out, err);
    if (!pid) return tl::unexpected(pid.error());
    if (request.on_start) request.on_start();
    NoPipeSignal no_pipe_signal;
    Feed feed;
    if (request.input) {
        ::fcntl(in.write_end, F_SETFL, ::fcntl(in.write_end, F_GETFL) | O_NONBLOCK);
        feed = Feed{&in, *request.input};
        feed_some(feed);
    }

    ProcessOutput result;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (request.time_limit) deadline = std::chrono::steady_clock::now() + *request.time_limit;
    if (!drain(out, err, feed, result, deadline)) {
        result.timed_out = true;
        ::kill(-*pid, SIGKILL);
    }
    int status = 0;
    // Both streams may close before the child ends; the limit still holds.
    while (true) {
        pid_t r = ::waitpid(*pid, &status, deadline && !result.timed_out ? WNOHANG : 0);
        if (r < 0 && errno == EINTR) continue;
        if (r != 0) break;
        if (std::chrono::steady_clock::now() >= *deadline) {
            result.timed_out = true;
            ::kill(-*pid, SIGKILL);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.exit_code = decode_status(status);
    return result;
}

namespace {

using Descriptor = asio::posix::stream_descriptor;
constexpr auto k_as_values = asio::as_tuple(asio::use_awaitable);

// Hands our end of a pipe over to the event loop.
Descriptor watched_end(const asio::any_io_executor& ex, int& end) {
    ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    Descriptor d(ex, end);
    end = -1;
    return d;
}

// A descriptor that becomes readable when the child has ended, where the
// kernel offers one (Linux 5.3 on); -1 otherwise.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

struct ChildRoster::State {
    // The children listed now by process id; each leads a process group of
    // its own, which end_all signals whole.
    struct Listing {
        std::mutex lock;
        std::set<pid_t> pids;
        bool ended = false;
    };
    std::shared_ptr<Listing> listing = std::make_shared<Listing>();

    // The loop of the roster's own children, its thread started with the first.
    asio::any_io_executor executor() {
        std::lock_guard held(loop_lock);
        if (!thread.joinable()) {
            guard.emplace(io.get_executor());
            thread = std::thread([this] { io.run(); });
        }
        return io.get_executor();
    }

    std::mutex loop_lock;
    OwnedContext io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
};

ChildRoster::ChildRoster() : m_state(std::make_shared<State>()) {}

ChildRoster::~ChildRoster() {
    State& state = *m_state;
    {
        std::lock_guard held(state.loop_lock);
        state.guard.reset();
    }
    state.io.stop();
    if (state.thread.joinable()) state.thread.join();
    // The watches still waiting go now, each killing and reaping its child.
    state.io.shut_down();
}

void ChildRoster::end_all() {
    auto& listing = *m_state->listing;
    std::lock_guard held(listing.lock);
    listing.ended = true;
    for (pid_t pid : listing.pids) ::kill(-pid, SIGKILL);
}

std::size_t ChildRoster::running() const {
    auto& listing = *m_state->listing;
    std::lock_guard held(listing.lock);
    return listing.pids.size();
}

namespace {

using Listing = ChildRoster::State::Listing;

// A started child until it is reaped, listed in its roster's listing (when it
// has one) for as long. One that is dropped before its end (its run was torn
// down with the event loop) is killed and reaped at once, so nothing it
// started lives on unwatched.
class WatchedChild {
public:
    WatchedChild(const asio::any_io_executor& ex, pid_t pid, std::shared_ptr<Listing> listing = nullptr)
        : m_pid(pid), m_listing(std::move(listing)), m_poll(ex) {
        int fd = open_pidfd(pid);
        if (fd >= 0) m_end.emplace(ex, fd);
        if (!m_listing) return;
        std::lock_guard held(m_listing->lock);
        m_listing->pids.insert(pid);
        // Started as the roster's part of the program was ending.
        if (m_listing->ended) kill_group();
    }
    ~WatchedChild() {
        if (m_status) return;
        // Off the list first: once reaped, its id may be another process's.
        leave();
        kill_group();
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    WatchedChild(const WatchedChild&) = delete;
    WatchedChild& operator=(const WatchedChild&) = delete;

    void kill_group() { ::kill(-m_pid, SIGKILL); }

    // Its exit status once it has ended (-1 when it can't be waited for);
    // none when the wait was cancelled.
    Task<std::optional<int>> ended() {
        while (true) {
            if (reap()) co_return m_status;
            boost::system::error_code ec;
            if (m_end) {
                std::tie(ec) = co_await m_end->async_wait(Descriptor::wait_read, k_as_values);
            } else {
                // Without a pidfd: look again now and then.
                m_poll.expires_after(std::chrono::milliseconds(50));
                std::tie(ec) = co_await m_poll.async_wait(k_as_values);
            }
            if (ec == asio::error::operation_aborted) co_return std::nullopt;
        }
    }

private:
    // Reaps the child when it has ended, and takes it off the list in the
    // same step under the list's lock, so that end_all never signals an id
    // that was handed on.
    bool reap() {
        std::unique_lock<std::mutex> held;
        if (m_listing) held = std::unique_lock(m_listing->lock);
        while (true) {
            int status = 0;
            pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) return false;
            m_status = r == m_pid ? decode_status(status) : -1;
            if (m_listing) m_listing->pids.erase(m_pid);
            return true;
        }
    }
    void leave() {
        if (!m_listing) return;
        std::lock_guard held(m_listing->lock);
        m_listing->pids.erase(m_pid);
    }

    pid_t m_pid;
    std::shared_ptr<Listing> m_listing;
    std::optional<int> m_status;
    std::optional<Descriptor> m_end;
    asio::steady_timer m_poll;
};

// Output past this is given room up to the limit at once: room the output
// never fills is never written to and costs no memory, while each doubling
// on the way would leave the earlier room behind.
constexpr std::size_t k_output_room_at_once = 1024 * 1024;

// Makes room in `into` for `more` bytes, never past `limit`: doubling while
// the output is small, then all the limit. Made by hand: a string's own
// growth may double past the limit.
void make_room(std::string& into, std::size_t more, std::size_t limit) {
    const std::size_t needed = into.size() + more;
    if (needed <= into.capacity()) return;
    std::size_t room = std::max(needed, 2 * into.capacity());
    if (room > k_output_room_at_once) room = limit;
    std::string bigger;
    bigger.reserve(std::min(limit, room));
    bigger.append(into);
    into.swap(bigger);
}

// Reads `from` to its end into `into`, keeping at most `limit` bytes; `cut`
// is set once something past the limit was read and dropped.
Task<void> read_to_end(Descriptor& from, std::string& into, std::size_t limit, bool& cut) {
    std::array<char, 16384> buf;
    while (true) {
        auto [ec, got] = co_await from.async_read_some(asio::buffer(buf), k_as_values);
        std::size_t kept = std::min(got, limit - std::min(into.size(), limit));
        if (kept < got) cut = true;
        make_room(into, kept, limit);
        into.append(buf.data(), kept);
        if (ec) co_return;
    }
}

// Writes as much of `rest` as the pipe takes now, with SIGPIPE held back on
// this thread: how much was written, or none when the child stopped reading.
std::optional<std::size_t> write_some(int fd, std::string_view rest) {
    NoPipeSignal no_pipe_signal;
    while (true) {
        ssize_t put = ::write(fd, rest.data(), rest.size());
        if (put >= 0) return static_cast<std::size_t>(put);
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 0;
        return std::nullopt;
    }
}

// Feeds `input` to the child as its pipe takes it, then closes the pipe. A
// child that stops reading early ends the feeding, not the run.
Task<void> feed(std::optional<Descriptor>& to, std::string input) {
    if (!to) co_return;
    std::string_view rest = input;
    while (!rest.empty()) {
        auto [ec] = co_await to->async_wait(Descriptor::wait_write, k_as_values);
        if (ec) break;
        auto put = write_some(to->native_handle(), rest);
        if (!put) break;
        rest.remove_prefix(*put);
    }
    boost::system::error_code ignored;
    to->close(ignored);
}

}  // namespace

namespace {

// Run through on_own_strand: the reads, the feed, the wait for the child and
// the time limit are members of one parallel group.
Task<Result<ProcessOutput>> watch_process(ProcessRequest request) {
    using namespace asio::experimental::awaitable_operators;
    Pipe in, out, err;
    auto pid = start_piped(request, in, out, err);
    if (!pid) co_return tl::unexpected(pid.error());
    auto ex = co_await asio::this_coro::executor;
    WatchedChild child(ex, *pid, request.roster ? request.roster->state()->listing : nullptr);
    Descriptor out_end = watched_end(ex, out.read_end);
    Descriptor err_end = watched_end(ex, err.read_end);
    std::optional<Descriptor> in_end;
    if (request.input) in_end.emplace(watched_end(ex, in.write_end));
    if (request.on_start) request.on_start();

    ProcessOutput result;
    bool err_cut = false;
    auto reading_out = read_to_end(out_end, result.out, request.output_limit, result.out_cut);
    auto reading_err = read_to_end(err_end, result.err, request.error_limit, err_cut);
    auto feeding = feed(in_end, request.input.value_or(std::string()));
    auto ending = child.ended();
    // Both streams may close before the child ends, and it may end before
    // they close (something it started still holds them): the run is over
    // when both have happened, or when the time limit passes.
    auto finished = std::move(reading_out) && std::move(reading_err) && std::move(feeding) && std::move(ending);
    std::optional<int> status;
    if (!request.time_limit) {
        status = co_await std::move(finished);
    } else {
        asio::steady_timer limit(ex, *request.time_limit);
        auto limit_passed = limit.async_wait(k_as_values);
        auto first = co_await (std::move(finished) || std::move(limit_passed));
        if (first.index() == 0) status = std::get<0>(first);
    }
    if (!status) {
        result.timed_out = true;
        child.kill_group();
        status = co_await child.ended();
    }
    result.exit_code = status.value_or(-1);
    // Moved: a run keeps up to the output limit, which a copy would double.
    co_return std::move(result);
}

}  // namespace

Task<Result<ProcessOutput>> run_process_watched(ProcessRequest request) {
    return on_own_strand(watch_process(std::move(request)));
}

Result<void> start_detached(const std::vector<std::string>& argv,
                            const std::optional<std::filesystem::path>& working_dir, std::function<void()> on_end) {
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    setup.flags = POSIX_SPAWN_SETSID;
    auto pid = spawn(argv, setup, working_dir);
    if (!pid) return tl::unexpected(pid.error());
    // Reap it whenever it ends so it never lingers as a zombie.
    std::thread([p = *pid, on_end = std::move(on_end)] {
        int status = 0;
        while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
        }
        if (on_end) on_end();
    }).detach();
    return {};
}

namespace {

// Waits for a child started on its own, within its time limit.
Task<void> watch_on_its_own(std::unique_ptr<WatchedChild> child, std::optional<std::chrono::milliseconds> limit,
                            std::function<void()> on_end) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<int> status;
    if (!limit) {
        status = co_await child->ended();
    } else {
        asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
        auto ending = child->ended();
        auto limit_passed = timer.async_wait(k_as_values);
        auto first = co_await (std::move(ending) || std::move(limit_passed));
        if (first.index() == 0) status = std::get<0>(first);
    }
    if (!status) {
        child->kill_group();
        co_await child->ended();
    }
    if (on_end) on_end();
}

}  // namespace

Result<void> start_watched(ProcessRequest request, std::function<void()> on_end) {
    ORVEL_CHECK(request.roster != nullptr);
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    setup.flags = POSIX_SPAWN_SETSID;
    auto pid = spawn(request.argv, setup, request.working_dir);
    if (!pid) return tl::unexpected(pid.error());
    auto& roster = *request.roster->state();
    auto ex = roster.executor();
    auto child = std::make_unique<WatchedChild>(ex, *pid, roster.listing);
    if (request.on_start) request.on_start();
    asio::co_spawn(ex, watch_on_its_own(std::move(child), request.time_limit, std::move(on_end)), asio::detached);
    return {};
}

std::filesystem::path current_executable() { return find_current_executable().value_or(std::filesystem::path()); }

Result<std::filesystem::path> find_current_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return p;
}

}  // namespace orvel::platform
