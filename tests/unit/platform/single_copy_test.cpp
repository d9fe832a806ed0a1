#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/single_copy.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace orvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view k_lock = platform::k_single_copy_lock;

// Waits at most `limit` for `done`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// The real program, started without a display in a folder of its own; killed
// at the end of the test whatever happened.
class App {
public:
    App(const fs::path& exe, std::vector<std::string> args, const fs::path& cwd) {
        std::vector<std::string> argv{exe.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        int rc = posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) m_pid = -1;
    }
    ~App() {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    bool started() const { return m_pid > 0; }
    bool running() { return !ended(); }
    // The exit code once it ended by itself within `limit`.
    std::optional<int> exit_code(std::chrono::milliseconds limit = 15s) {
        eventually([&] { return ended(); }, limit);
        if (!m_status || !WIFEXITED(*m_status)) return std::nullopt;
        return WEXITSTATUS(*m_status);
    }
    void signal(int sig) { ::kill(m_pid, sig); }

private:
    bool ended() {
        if (m_status) return true;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = status;
        return m_status.has_value();
    }
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// Every test gets a temporary folder of its own, and so a lock of its own.
class SingleCopy : public ::testing::Test {
protected:
    test::TempDir m_dir;
    test::ScopedEnv m_tmp{"TMPDIR", m_dir.path().c_str()};
    test::ScopedEnv m_home{"HOME", m_dir.path().c_str()};
    test::ScopedEnv m_display{"DISPLAY", nullptr};
    test::ScopedEnv m_wayland{"WAYLAND_DISPLAY", nullptr};
    // The program's folders stay under HOME, and its settings keep the relay
    // bridge off and give a free port: a test reaches for no relay and leaves
    // the usual port alone.
    test::ScopedEnv m_appdata{"APPDATA", nullptr};
    test::ScopedEnv m_config{"XDG_CONFIG_HOME", nullptr};
    test::ScopedEnv m_local{"LOCALAPPDATA", nullptr};
    test::ScopedEnv m_data{"XDG_DATA_HOME", nullptr};
    SingleCopy() {
        auto dir = m_dir.path() / ".config" / "com.quarn.orvel.desktop";
        fs::create_directories(dir);
        // A port of its own: copies of the program in tests running beside
        // this one must not meet on the default port.
        std::ofstream(dir / "settings.json") << R"({"use_bridge": false, "port": )" << test::free_port() << "}";
    }
};

// Collects what later launches sent.
struct Launches {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<platform::SecondLaunch> seen;

    platform::SecondLaunchListener::Callback callback() {
        return [this](platform::SecondLaunch launch) {
            std::lock_guard guard(lock);
            seen.push_back(std::move(launch));
            changed.notify_all();
        };
    }
    std::optional<platform::SecondLaunch> first(std::chrono::milliseconds limit = 15s) {
        std::unique_lock guard(lock);
        if (!changed.wait_for(guard, limit, [&] { return !seen.empty(); })) return std::nullopt;
        return seen.front();
    }
};

TEST_F(SingleCopy, LockIsExclusiveAndLookingDoesNotTakeIt) {
    EXPECT_FALSE(platform::copy_lock_held(k_lock));
    {
        auto first = platform::take_copy_lock(k_lock);
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(first->has_value());
        EXPECT_EQ(platform::copy_lock_path(k_lock), m_dir.path() / "OrvelDesktopOneCopyOnly.lock");
        EXPECT_TRUE(platform::copy_lock_held(k_lock));

        auto second = platform::take_copy_lock(k_lock);
        ASSERT_TRUE(second) << second.error();
        EXPECT_FALSE(second->has_value());
    }
    // Released with its holder; a look leaves it free for the next taker.
    EXPECT_FALSE(platform::copy_lock_held(k_lock));
    EXPECT_FALSE(platform::copy_lock_held(k_lock));
    auto again = platform::take_copy_lock(k_lock);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_value());
}

TEST_F(SingleCopy, LockFileThatIsALinkIsNotFollowed) {
    fs::create_symlink(m_dir.path() / "elsewhere", platform::copy_lock_path(k_lock));
    auto taken = platform::take_copy_lock(k_lock);
    EXPECT_FALSE(taken);
    EXPECT_FALSE(fs::exists(m_dir.path() / "elsewhere"));
}

TEST_F(SingleCopy, WaitForPreviousCopyPollsWhileHeldAndEndsWhenFree) {
    EXPECT_TRUE(platform::wait_for_previous_copy(k_lock, 3, 1ms));
    auto held = platform::take_copy_lock(k_lock);
    ASSERT_TRUE(held && held->has_value());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::wait_for_previous_copy(k_lock, 4, 25ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

    std::thread release([&] {
        std::this_thread::sleep_for(150ms);
        held->reset();
    });
    EXPECT_TRUE(platform::wait_for_previous_copy(k_lock, 400, 25ms));
    release.join();
}

TEST_F(SingleCopy, TellingWithoutAListenerFails) {
    EXPECT_FALSE(platform::tell_running_copy(k_lock, {{"--minimized"}, "/"}));
}

TEST_F(SingleCopy, SecondProgramHandsItsLaunchToTheHolderAndExitsZero) {
    auto held = platform::take_copy_lock(k_lock);
    ASSERT_TRUE(held && held->has_value());
    Launches launches;
    auto listener = platform::SecondLaunchListener::start(k_lock, launches.callback());
    ASSERT_TRUE(listener) << listener.error();

    auto cwd = m_dir.path() / "somewhere else";
    fs::create_directories(cwd);
    App second(ORVEL_APP_BINARY, {"--minimized", "other"}, cwd);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.exit_code(), 0);

    auto launch = launches.first();
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->args, (std::vector<std::string>{"--minimized", "other"}));
    EXPECT_EQ(fs::path(launch->working_dir), fs::canonical(cwd));
}

TEST_F(SingleCopy, ACopyThatCannotTakeTheLockStillHandsOverToTheRunningOne) {
    // The running copy listens, but the lock can't be opened at all (here a
    // link where the lock file should be).
    Launches launches;
    auto listener = platform::SecondLaunchListener::start(k_lock, launches.callback());
    ASSERT_TRUE(listener) << listener.error();
    fs::create_symlink(m_dir.path() / "elsewhere", platform::copy_lock_path(k_lock));
    ASSERT_FALSE(platform::take_copy_lock(k_lock));

    App second(ORVEL_APP_BINARY, {"--minimized"}, m_dir.path());
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.exit_code(), 0);
    auto launch = launches.first();
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->args, std::vector<std::string>{"--minimized"});
}

TEST_F(SingleCopy, RunningProgramHoldsTheLockAndHearsLaterLaunches) {
    App first(ORVEL_APP_BINARY, {}, m_dir.path());
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(eventually([&] { return fs::exists(platform::copy_socket_path(k_lock)); }));
    EXPECT_TRUE(platform::copy_lock_held(k_lock));
    EXPECT_TRUE(platform::tell_running_copy(k_lock, {{}, "/"}));

    App second(ORVEL_APP_BINARY, {}, m_dir.path());
    EXPECT_EQ(second.exit_code(), 0);
    EXPECT_TRUE(first.running());

    first.signal(SIGTERM);
    EXPECT_EQ(first.exit_code(), 0);
    EXPECT_FALSE(platform::copy_lock_held(k_lock));
    EXPECT_FALSE(fs::exists(platform::copy_socket_path(k_lock)));
}

TEST_F(SingleCopy, AfterUpdateWaitsForTheOldCopyThenTakesOverAndRemovesTheLeftover) {
    // A copy of the program beside its left-over predecessor, as an update leaves them.
    auto exe = m_dir.path() / "orvel-desktop";
    fs::copy_file(ORVEL_APP_BINARY, exe);
    auto leftover = m_dir.path() / "orvel-desktop.old.exe";
    std::ofstream(leftover) << "old";

    auto old_copy = platform::take_copy_lock(k_lock);
    ASSERT_TRUE(old_copy && old_copy->has_value());
    App updated(exe, {"--after-update"}, m_dir.path());
    ASSERT_TRUE(updated.started());

    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(updated.running());
    EXPECT_TRUE(fs::exists(leftover)) << "removed before the old copy ended";

    old_copy->reset();
    EXPECT_TRUE(eventually([&] { return !fs::exists(leftover); }));
    EXPECT_TRUE(eventually([&] { return platform::copy_lock_held(k_lock); }));
    EXPECT_TRUE(updated.running());
    // A stop signal counts once the copy is up and listening.
    ASSERT_TRUE(eventually([&] { return fs::exists(platform::copy_socket_path(k_lock)); }));
    updated.signal(SIGINT);
    EXPECT_EQ(updated.exit_code(), 0);
}

}  // namespace
}  // namespace orvel
