/*
 * Lets one running copy per name hold a lock, and passes the details of later launches to it. The
 * lock is a flock on a file in the temporary folder, and a Unix socket beside it carries the
 * messages. tell_running_copy() sends arguments and working folder as JSON; the listener's own
 * thread reads them and calls the callback. The lock must be taken before
 * SecondLaunchListener::start(), which deletes a socket it finds under that name.
 */
#include "platform/single_copy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "platform/folders.hpp"

namespace orvel::platform {
namespace {

// A later launch's message is small; more than this is not one of ours.
constexpr std::size_t k_max_message = 64 * 1024;
// Limits each single receive or send, not the whole message.
constexpr int k_io_timeout_seconds = 2;

// Drops everything up to the last backslash, so "Local\Orvel" becomes "Orvel" and can serve as a
// file name.
std::string base_name(std::string_view name) {
    auto slash = name.rfind('\\');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Reads errno itself, so call it before anything else can change that.
std::string errno_text(std::string_view what) {
    return std::string(what) + ": " + system_error_text(errno);
}

// Owns one descriptor, with -1 for none. It can be moved but not copied, so no descriptor is
// closed twice.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    // The old descriptor goes to the moved-from object, whose destructor closes it.
    Fd& operator=(Fd&& o) noexcept {
        std::swap(m_fd, o.m_fd);
        return *this;
    }
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// The folder is shared and writable by everyone: follow no links, and open a
// lock file that another user created read-only (flock works on it).
Result<Fd> open_lock_file(const std::filesystem::path& path, bool create) {
    // Another process may create or delete the file between the two opens; either case leads to
    // another try, up to three.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() >= 0) return fd;
        if (errno != ENOENT || !create) break;
        Fd made(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (made.get() >= 0) return made;
        if (errno != EEXIST) break;
    }
    return fail(errno_text(path.string()));
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // sun_path has 108 bytes on Linux and must also hold the final null, so 107 bytes is the
    // longest path.
    if (text.size() >= sizeof(addr.sun_path)) return fail(text + ": path too long for a socket");
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

void set_io_timeouts(int fd) {
    timeval tv{k_io_timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Only the same user's launches count, as a window lookup would only find
// windows on that user's own desktop.
bool from_same_user(int fd) {
    // The kernel supplies these credentials, so the peer can't simply claim another user in its
    // message.
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// What a later launch sent; an unreadable message still counts as a launch.
SecondLaunch read_launch(int fd) {
    set_io_timeouts(fd);
    std::string text;
    char buf[4096];
    // The sender marks the end by closing its socket, which makes recv() return 0. A timeout ends
    // the loop too, and text cut short then fails to parse. The size is checked before each read,
    // so the text can pass the limit by up to 4095 bytes.
    while (text.size() < k_max_message) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    SecondLaunch launch;
    // Parses without exceptions: bad JSON gives a discarded value, which isn't an object, and so
    // an empty launch.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) return launch;
    if (auto it = doc.find("args"); it != doc.end() && it->is_array())
        for (const auto& a : *it)
            if (a.is_string()) launch.args.push_back(a.get<std::string>());
    if (auto it = doc.find("working_dir"); it != doc.end() && it->is_string())
        launch.working_dir = it->get<std::string>();
    return launch;
}

}  // namespace

std::filesystem::path copy_lock_path(std::string_view name) {
    return temp_dir() / (base_name(name) + ".lock");
}

std::filesystem::path copy_socket_path(std::string_view name) {
    return temp_dir() / (base_name(name) + ".sock");
}

CopyLock::~CopyLock() {
    if (m_fd >= 0) ::close(m_fd);
}

// Three outcomes: a lock, an empty optional when another copy holds it, or an error when that
// can't be found out.
Result<std::optional<CopyLock>> take_copy_lock(std::string_view name) {
    auto fd = open_lock_file(copy_lock_path(name), true);
    if (!fd) return tl::unexpected(fd.error());
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::optional<CopyLock>();
        if (errno != EINTR) return fail(errno_text("flock"));
    }
    // release() keeps fd's destructor from closing the descriptor, which would drop the lock.
    return std::optional<CopyLock>(CopyLock(fd->release()));
}

bool copy_lock_held(std::string_view name) {
    auto fd = open_lock_file(copy_lock_path(name), false);
    // A missing lock file means no holder, but a file that can't be opened also reads as not held.
    if (!fd) return false;
    // A shared look: several waiting copies don't block one another.
    while (::flock(fd->get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return true;
        if (errno != EINTR) return false;
    }
    ::flock(fd->get(), LOCK_UN);
    return false;
}

// Success means the bytes were sent, not that the running copy has handled them.
Result<void> tell_running_copy(std::string_view name, const SecondLaunch& launch) {
    auto addr = socket_address(copy_socket_path(name));
    if (!addr) return tl::unexpected(addr.error());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail(errno_text("socket"));
    set_io_timeouts(fd.get());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return fail(errno_text("connect"));
    nlohmann::json message{{"args", launch.args}, {"working_dir", launch.working_dir}};
    // Arguments needn't be valid UTF-8 on Linux; bad bytes are replaced, where the default handler
    // would throw.
    std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::size_t sent = 0;
    while (sent < text.size()) {
        // May take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into an
        // error instead of a SIGPIPE that could end the process.
        ssize_t n = ::send(fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(errno_text("send"));
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

struct SecondLaunchListener::State {
    std::filesystem::path path;
    Fd listener;
    Fd wake_read;
    Fd wake_write;
    Callback callback;
    std::thread thread;

    // Runs on the listener's thread and takes launches one at a time, so a slow callback delays
    // the next one.
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the listener, so a stop wins over a launch that is waiting.
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.get() < 0 || !from_same_user(client.get())) continue;
            callback(read_launch(client.get()));
        }
    }
};

Result<std::unique_ptr<SecondLaunchListener>> SecondLaunchListener::start(std::string_view name,
                                                                          Callback callback) {
    auto path = copy_socket_path(name);
    auto addr = socket_address(path);
    if (!addr) return tl::unexpected(addr.error());
    // Bound under a name of its own and moved into place once it listens, so
    // that a later copy that finds the socket can always connect to it; bound
    // in place when that name is too long for a socket.
    auto staged = path;
    staged += ".new";
    // The suffix adds 4 bytes: a 105-byte path fits, but its staged name of 109 doesn't, and path
    // is bound directly.
    auto staged_addr = socket_address(staged);
    const auto& bound = staged_addr ? staged : path;
    // A socket left by the previous holder of the lock is stale: we hold it now.
    for (const auto& stale : {path, staged}) {
        // lstat() doesn't follow links, and only sockets are removed; an ordinary file or a link
        // is left alone here.
        struct stat st{};
        if (::lstat(stale.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(stale.c_str());
    }

    auto state = std::make_unique<State>();
    state->path = path;
    state->callback = std::move(callback);
    state->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (state->listener.get() < 0) return fail(errno_text("socket"));
    const sockaddr_un& bound_addr = staged_addr ? *staged_addr : *addr;
    if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&bound_addr), sizeof bound_addr) != 0)
        return fail(errno_text(bound.string()));
    ::chmod(bound.c_str(), 0600);
    // Connections are refused until this succeeds, so the chmod above comes before anyone can
    // connect.
    if (::listen(state->listener.get(), 8) != 0) {
        auto failure = fail(errno_text("listen"));
        ::unlink(bound.c_str());
        return failure;
    }
    if (staged_addr && ::rename(staged.c_str(), path.c_str()) != 0) {
        auto failure = fail(errno_text(path.string()));
        ::unlink(staged.c_str());
        return failure;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(errno_text("pipe"));
    state->wake_read = Fd(pipe_fds[0]);
    state->wake_write = Fd(pipe_fds[1]);
    // Started last, when the fields it uses are set. The raw pointer stays valid because moving
    // the unique_ptr doesn't move the State.
    state->thread = std::thread([s = state.get()] { s->serve(); });
    return std::unique_ptr<SecondLaunchListener>(new SecondLaunchListener(std::move(state)));
}

SecondLaunchListener::SecondLaunchListener(std::unique_ptr<State> state) : m_state(std::move(state)) {}

// The byte ends the thread's poll(), and the join waits for a callback still running. The callback
// must therefore not destroy the listener, as the thread would be joining itself.
SecondLaunchListener::~SecondLaunchListener() {
    char byte = 1;
    while (::write(m_state->wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    if (m_state->thread.joinable()) m_state->thread.join();
    // Still ours: the lock is held until the process ends, so no later copy
    // has bound a socket here yet.
    ::unlink(m_state->path.c_str());
}

}  // namespace orvel::platform
