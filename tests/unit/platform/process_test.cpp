#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace orvel::platform {
namespace {

ProcessRequest child(std::vector<std::string> args) {
    ProcessRequest r;
    r.argv = {ORVEL_TEST_HELPER};
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    return r;
}

// A watched run on an event loop of its own, to its end.
Result<ProcessOutput> run_watched(const ProcessRequest& request) {
    asio::io_context io;
    std::optional<Result<ProcessOutput>> got;
    asio::co_spawn(io, run_process_watched(request), [&](std::exception_ptr e, Result<ProcessOutput> r) {
        got = e ? fail("the run threw") : std::move(r);
    });
    io.run();
    return got.value_or(fail("the run never ended"));
}

// Both ways of running a child keep the same promises.
struct Runner {
    const char* name;
    Result<ProcessOutput> (*run)(const ProcessRequest&);
};
const Runner k_runners[] = {{"on a thread", run_process}, {"watched on an event loop", run_watched}};

TEST(Process, CapturesBothStreamsAndTheExitCode) {
    for (const auto& runner : k_runners) {
        SCOPED_TRACE(runner.name);
        auto r = runner.run(child({"out", "to stdout", "err", "to stderr", "exit", "3"}));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->out, "to stdout");
        EXPECT_EQ(r->err, "to stderr");
        EXPECT_EQ(r->exit_code, 3);
        EXPECT_FALSE(r->timed_out);
    }
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    for (const auto& runner : k_runners) {
        SCOPED_TRACE(runner.name);
        auto r = runner.run(child({"big", "2000"}));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->out.size(), 2000u * 1001);
        EXPECT_EQ(r->err.size(), 2000u * 1001);
    }
}

TEST(Process, ArgumentsAreNeverReadByAShell) {
    for (const auto& runner : k_runners) {
        SCOPED_TRACE(runner.name);
        auto r = runner.run(child({"out", "$(echo hi); `id` > x | y"}));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->out, "$(echo hi); `id` > x | y");
    }
}

TEST(Process, TimeLimitKillsTheChild) {
    for (const auto& runner : k_runners) {
        SCOPED_TRACE(runner.name);
        auto req = child({"out", "started", "sleep", "10000"});
        // Long enough for a child on a busy machine to start and write its line.
        req.time_limit = std::chrono::milliseconds(1500);
        auto t0 = std::chrono::steady_clock::now();
        auto r = runner.run(req);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->timed_out);
        EXPECT_EQ(r->out, "started");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));

        // A child that closes its streams and keeps running is still stopped.
        auto quiet = child({"close-and-sleep", "10000"});
        quiet.time_limit = std::chrono::milliseconds(200);
        auto q = runner.run(quiet);
        ASSERT_TRUE(q);
        EXPECT_TRUE(q->timed_out);
    }
}

TEST(Process, MissingProgramIsAnError) {
    for (const auto& runner : k_runners) {
        SCOPED_TRACE(runner.name);
        ProcessRequest r;
        r.argv = {"orvel-no-such-program-anywhere"};
        auto out = runner.run(r);
        ASSERT_FALSE(out);
        // The system's reason alone: callers say which program it was.
        EXPECT_EQ(out.error(), "No such file or directory");
        EXPECT_FALSE(runner.run(ProcessRequest{}));
    }
}

TEST(Process, WorkingFolderAndEmptyInput) {
    for (const auto& runner : k_runners) {
        SCOPED_TRACE(runner.name);
        auto req = child({"cwd", "x"});
        req.working_dir = "/tmp";
        auto r = runner.run(req);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->out, "/tmp");
        // stdin is empty: cat ends at once.
        ProcessRequest cat;
        cat.argv = {"cat"};
        cat.time_limit = std::chrono::seconds(5);
        auto c = runner.run(cat);
        ASSERT_TRUE(c);
        EXPECT_FALSE(c->timed_out);
        EXPECT_EQ(c->out, "");
    }
}

TEST(Process, InputIsFedWhileTheOutputIsRead) {
    for (const auto& runner : k_runners) {
        SCOPED_TRACE(runner.name);
        // More than a pipe holds each way: feeding first and reading after would
        // deadlock once cat's output pipe is full.
        std::string big;
        for (int i = 0; big.size() < 1'000'000; ++i) big += "line " + std::to_string(i) + " ünïcode\n";
        ProcessRequest cat;
        cat.argv = {"cat"};
        cat.input = big;
        cat.time_limit = std::chrono::seconds(20);
        auto c = runner.run(cat);
        ASSERT_TRUE(c) << c.error();
        EXPECT_FALSE(c->timed_out);
        EXPECT_EQ(c->out, big);

        // A child that ends without reading its input: the write fails with a
        // broken pipe, which neither ends this process nor fails the run.
        auto deaf = child({"out", "done", "exit", "4"});
        deaf.input = std::string(4'000'000, 'x');
        deaf.time_limit = std::chrono::seconds(20);
        auto d = runner.run(deaf);
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(d->out, "done");
        EXPECT_EQ(d->exit_code, 4);
    }
}

// Descriptors opened the way libraries open them, without close-on-exec.
struct InheritableDescriptors {
    int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int pipe_fds[2] = {-1, -1};
    InheritableDescriptors() { EXPECT_EQ(::pipe(pipe_fds), 0); }
    ~InheritableDescriptors() {
        for (int fd : {socket_fd, pipe_fds[0], pipe_fds[1]})
            if (fd >= 0) ::close(fd);
    }
};

TEST(Process, ChildrenInheritNothingButTheStandardStreams) {
    InheritableDescriptors open_here;
    ASSERT_GE(open_here.socket_fd, 0);
    auto r = run_process(child({"fds", "x"}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "");

    test::TempDir dir;
    auto listed = dir.path() / "fds";
    ASSERT_TRUE(start_detached({ORVEL_TEST_HELPER, "fds-to", listed.string()}));
    for (int i = 0; i < 250 && !std::filesystem::exists(listed); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(listed));
    std::ifstream in(listed);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "");
}

TEST(Process, DetachedStart) {
    auto marker = std::filesystem::temp_directory_path() / ("orvel-detached-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    ASSERT_TRUE(start_detached({"sh", "-c", "echo done > \"$0\"", marker.string()}));
    for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(std::filesystem::exists(marker));
    std::filesystem::remove(marker);
    EXPECT_FALSE(start_detached({"orvel-no-such-program-anywhere"}));
}

}  // namespace
}  // namespace orvel::platform

namespace orvel::platform {
namespace {

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Watched children take no thread each: twenty at once on one event-loop
// thread, with this process's threads counted while they all run.
TEST(Process, WatchedRunsHoldNoThreadWhileTheyRun) {
    constexpr int k_runs = 20;
    asio::io_context io;
    const std::size_t before = thread_count();
    std::vector<std::string> outputs;
    int started = 0;
    std::size_t during = 0;
    for (int i = 0; i < k_runs; ++i) {
        auto request = child({"out", "run " + std::to_string(i), "sleep", "1500"});
        request.on_start = [&] {
            if (++started == k_runs) during = thread_count();
        };
        asio::co_spawn(io, run_process_watched(request), [&](std::exception_ptr, Result<ProcessOutput> r) {
            outputs.push_back(r ? r->out : r.error());
        });
    }
    io.run();
    EXPECT_EQ(started, k_runs);
    EXPECT_LE(during, before + 1) << "threads grew with the children";
    ASSERT_EQ(outputs.size(), static_cast<std::size_t>(k_runs));
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs.front(), "run 0");
}

// A run torn down with its event loop (the program is closing) ends its
// child there and then: nothing it started lives on unwatched.
TEST(Process, AWatchedChildGoesWithItsEventLoop) {
    test::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    ProcessRequest request;
    request.argv = {"sh", "-c", "echo $$ > \"$0\"; exec sleep 30", pid_file.string()};
    {
        asio::io_context io;
        asio::co_spawn(io, run_process_watched(request), asio::detached);
        auto written = [&] {
            std::error_code ec;
            auto size = std::filesystem::file_size(pid_file, ec);
            return !ec && size > 0;
        };
        for (int i = 0; i < 500 && !written(); ++i) io.run_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    // Reaped as well as killed: not even a zombie is left to signal.
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace orvel::platform

namespace orvel::platform {
namespace {

ProcessRequest zeros(std::size_t bytes) {
    ProcessRequest request;
    request.argv = {"head", "-c", std::to_string(bytes), "/dev/zero"};
    return request;
}

// Output past the limit is read and dropped, and the run says so; the room
// kept for the output never grows past the limit on its way there, however
// the output came in.
TEST(Process, AWatchedRunKeepsNoMoreThanItsLimitAndSaysWhenItCut) {
    struct Case {
        std::size_t written;
        std::size_t limit;
    };
    const Case cases[] = {
        {k_watched_output_limit + 1'000'000, k_watched_output_limit},
        {100'000, 70'000},
        {70'000, 70'000},
        {69'999, 70'000},
        {0, 70'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.written) + " bytes, limit " + std::to_string(c.limit));
        auto request = zeros(c.written);
        request.output_limit = c.limit;
        auto r = run_watched(request);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->exit_code, 0);
        EXPECT_EQ(r->out.size(), std::min(c.written, c.limit));
        EXPECT_LE(r->out.capacity(), std::max<std::size_t>(c.limit, 30));
        EXPECT_EQ(r->out_cut, c.written > c.limit);
    }
}

// The children listed in a roster end when it ends them: those of watched
// runs on any loop, those it started on its own loop, and one started after
// the end. The runs see their children killed; a child on its own is let go.
TEST(Process, ARosterEndsEveryChildItLists) {
    auto roster = std::make_shared<ChildRoster>();
    asio::io_context io;
    std::vector<Result<ProcessOutput>> runs;
    for (int i = 0; i < 2; ++i) {
        auto request = child({"sleep", "30000"});
        request.roster = roster;
        asio::co_spawn(io, run_process_watched(request),
                       [&](std::exception_ptr, Result<ProcessOutput> r) { runs.push_back(std::move(r)); });
    }
    std::atomic<int> ended{0};
    ProcessRequest alone = child({"sleep", "30000"});
    alone.roster = roster;
    ASSERT_TRUE(start_watched(alone, [&] { ++ended; }));
    for (int i = 0; i < 500 && roster->running() < 3; ++i) io.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(roster->running(), 3u);

    const auto started = std::chrono::steady_clock::now();
    roster->end_all();
    io.run_for(std::chrono::seconds(10));
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& r : runs) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->exit_code, 128 + SIGKILL);
    }
    for (int i = 0; i < 500 && ended < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ended, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(roster->running(), 0u);

    // A child that starts once the end has come goes at once.
    ASSERT_TRUE(start_watched(alone, [&] { ++ended; }));
    for (int i = 0; i < 500 && ended < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ended, 2);
}

// Children started on their own take no thread each: the roster's one loop
// watches them all, reaps each as it ends and tells its end; one that runs
// past its time limit is killed.
TEST(Process, ChildrenOnTheirOwnShareOneThread) {
    constexpr int k_children = 12;
    auto roster = std::make_shared<ChildRoster>();
    test::TempDir dir;
    const std::size_t before = thread_count();
    std::atomic<int> ended{0};
    for (int i = 0; i < k_children; ++i) {
        ProcessRequest request;
        request.argv = {"sh", "-c", "sleep 1; echo done > \"$0\"", (dir.path() / std::to_string(i)).string()};
        request.roster = roster;
        ASSERT_TRUE(start_watched(request, [&] { ++ended; }));
    }
    const std::size_t during = thread_count();
    EXPECT_EQ(roster->running(), static_cast<std::size_t>(k_children));
    EXPECT_LE(during, before + 1) << "threads grew with the children";

    ProcessRequest slow = child({"sleep", "30000"});
    slow.roster = roster;
    slow.time_limit = std::chrono::milliseconds(200);
    ASSERT_TRUE(start_watched(slow, [&] { ++ended; }));
    for (int i = 0; i < 1000 && ended < k_children + 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ended, k_children + 1);
    EXPECT_EQ(roster->running(), 0u);
    for (int i = 0; i < k_children; ++i) EXPECT_TRUE(std::filesystem::exists(dir.path() / std::to_string(i))) << i;
    ProcessRequest missing;
    missing.argv = {"orvel-no-such-program-anywhere"};
    missing.roster = roster;
    EXPECT_FALSE(start_watched(missing, [&] { ++ended; }));
    EXPECT_EQ(roster->running(), 0u);
}

}  // namespace
}  // namespace orvel::platform
