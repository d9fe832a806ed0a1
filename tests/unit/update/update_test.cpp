/*
 * Takes an update along its whole path: check_for_update reads a feed, fetch_update saves the
 * program into the download folder, swap_in_update puts it in place of the executable, and
 * auto_update_task runs these steps on a timer. UpdateFixture runs the tasks on a real runtime and
 * HTTP client against local servers, with a fake clock for the waits. SwapFixture calls the swap
 * directly on files in a temporary folder. Downloads and installs share an UpdateInstalls, whose
 * lock keeps one from changing the file the other reads. The order of members in both fixtures
 * matters, since later ones are built from earlier ones.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "app/endpoints.hpp"
#include "core/files.hpp"
#include "platform/atomic_file.hpp"
#include "fakes/fake_upstream.hpp"
#include "http/client.hpp"
#include "support/ports.hpp"
#include "support/test_state.hpp"
#include "update/installs.hpp"
#include "update/update.hpp"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// A state whose feed points at a loopback fake, with a real client and runtime.
struct UpdateFixture : ::testing::Test {
    // The clock is declared before t, so it exists by the time t is built with it. Plain http has
    // to be allowed because the local servers don't speak https.
    UpdateFixture() : t(Settings{}, clock) {
        t.state->client = http::build_http_client();
        t.state->endpoints.allow_loopback_http = true;
    }
    // This body runs before any member is destroyed, so the client is dropped and the runtime
    // stopped while t and installs still exist for the tasks that use them.
    ~UpdateFixture() override {
        t.state->client.reset();
        rt.stop();
    }
    // Lets a plain test wait for a coroutine: the task runs on the runtime, its result goes into a
    // promise, and the test thread blocks on the future.
    template <class T>
    T run(Task<T> task) {
        // Shared with the task, which may still be inside set_value when the
        // answer is read here.
        auto done = std::make_shared<std::promise<T>>();
        auto f = done->get_future();
        // The lambda captures nothing and takes the task and the promise as parameters. Parameters
        // are kept in the coroutine's frame, while captures would be gone with the temporary
        // lambda once this statement ends.
        spawn_task(rt.executor(), [](Task<T> inner, std::shared_ptr<std::promise<T>> p) -> Task<void> {
            p->set_value(co_await std::move(inner));
        }(std::move(task), done), "test");
        EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
        return f.get();
    }
    UpdateDeps deps() { return update_deps(t.state, installs); }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    test::TestState t;
    std::shared_ptr<UpdateInstalls> installs = std::make_shared<UpdateInstalls>();
    // Needs t, because the value is a path inside its temporary folder. It keeps data that follows
    // XDG_DATA_HOME out of the real user's folders.
    test::ScopedEnv data_home{"XDG_DATA_HOME", (t.dir.path() / "data").c_str()};
    // Declared last and so destroyed first, ahead of the state, clock and installs that its tasks
    // work with.
    Runtime rt{2};
};

TEST_F(UpdateFixture, CheckMessages) {
    test::FakeUpstream feed([](httplib::Server& s) {
        s.Get("/current", [](auto&, auto& res) { res.set_content(R"({"version":"0.6.45","url":"https://x/a.exe"})", "application/json"); });
        // Versions are compared part by part: 0.7 is newer than 0.6.45 because 7 is greater than
        // 6, although it has fewer parts.
        s.Get("/newer", [](auto&, auto& res) { res.set_content(R"({"version":"0.7","url":"https://x/a.exe"})", "application/json"); });
        s.Get("/busy", [](auto&, auto& res) { res.status = 503; });
        s.Get("/html", [](auto&, auto& res) { res.set_content("<html>", "text/html"); });
    });
    struct Case {
        std::string path, state, message;
    } cases[] = {
        {"/current", "current", "This is the newest version."},
        {"/newer", "available", "Version 0.7 is ready to install."},
        {"/busy", "problem", "The website answered 503."},
        {"/html", "problem", "The website's answer didn't make sense."},
    };
    for (const auto& c : cases) {
        t.state->endpoints.update_feed = feed.url(c.path);
        auto s = run(check_for_update(deps()));
        EXPECT_EQ(s.state, c.state) << c.path;
        EXPECT_EQ(s.message, c.message) << c.path;
    }
    // An answer that came but whose body broke off is no connection failure.
    test::ScriptedUpstream breaking([](test::RawConnection& c) {
        c.read_head();
        // Promises 1000 bytes and sends 11, so the status line arrives but the body can never be
        // complete.
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"version\":");
    });
    t.state->endpoints.update_feed = breaking.url("/feed");
    auto broken = run(check_for_update(deps()));
    EXPECT_EQ(broken.state, "problem");
    EXPECT_EQ(broken.message, "The website's answer didn't make sense.");

    t.state->endpoints.update_feed = test::refusing_url() + "/feed";
    auto unreachable = run(check_for_update(deps()));
    EXPECT_EQ(unreachable.state, "problem");
    // rfind with position 0 asks whether the message starts with this text. What follows is the
    // connection's own error, which is shown on failure but not compared.
    EXPECT_EQ(unreachable.message.rfind("Couldn't reach the website: ", 0), 0u) << unreachable.message;

    // The product itself never takes a plain-http feed or download.
    t.state->endpoints.allow_loopback_http = false;
    // The same address gave "available" in the table above, so the flag alone makes the
    // difference.
    t.state->endpoints.update_feed = feed.url("/newer");
    EXPECT_EQ(run(check_for_update(deps())).message,
              "Couldn't reach the website: only https addresses are allowed (" + feed.url("/newer") + ")");
    // This server has no /a.exe. An answer about https instead of a 404 shows that the address is
    // refused before anything is requested.
    auto refused = run(fetch_update(deps(), feed.url("/a.exe")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Couldn't download the update: only https", 0), 0u);
}

// The build's own feed is a placeholder under ".invalid": no update service
// is set up, which is no failure, and nothing is looked up.
TEST_F(UpdateFixture, APlaceholderFeedIsNotSetUp) {
    // The second address has capitals and a dot after the host name, so finding ".invalid" must
    // not depend on case or on that dot.
    for (const std::string& feed : {default_endpoints().update_feed, std::string("https://Downloads.Example.INVALID./d.json")}) {
        t.state->endpoints.update_feed = feed;
        auto s = run(check_for_update(deps()));
        EXPECT_EQ(s.state, "unset") << feed;
        EXPECT_EQ(s.message, k_updates_not_set_up) << feed;
        EXPECT_EQ(s.current, current_version()) << feed;
    }
}

TEST_F(UpdateFixture, DownloadStreamsIntoThePrivateFolder) {
    // 16,672,358 / 1,048,576 is about 15.9, and the log line below says 15 MB: the size is rounded
    // down, not to the nearest.
    const std::string big(16'672'358, 'x');  // 15.9 MiB
    test::FakeUpstream server([&](httplib::Server& s) {
        s.Get("/files/Orvel-Desktop-0.7.exe", [&](auto&, auto& res) { res.set_content(big, "application/octet-stream"); });
        s.Get("/download", [](auto&, auto& res) { res.set_content("tiny", "application/octet-stream"); });
        s.Get("/gone", [](auto&, auto& res) { res.status = 404; });
    });
    auto path = run(fetch_update(deps(), server.url("/files/Orvel-Desktop-0.7.exe")));
    ASSERT_TRUE(path) << path.error();
    // The file takes its name from the last part of the address.
    EXPECT_EQ(*path, update_download_dir() / "Orvel-Desktop-0.7.exe");
    EXPECT_EQ(std::filesystem::file_size(*path), big.size());
    struct stat st {};
    ASSERT_EQ(::stat(update_download_dir().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the rights: the owner has full access, group
    // and others have none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(t.lines("info"), std::vector<std::string>{"Downloaded version update (15 MB)"});

    // An address that ends in just "download" gives no useful file name, so a fixed one is used.
    auto unnamed = run(fetch_update(deps(), server.url("/download")));
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->filename(), "Orvel-Desktop-update");
    auto missing = run(fetch_update(deps(), server.url("/gone")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "The download failed (404).");

    // A file where the private folder should be: the save says the system's reason.
    std::filesystem::remove_all(update_download_dir());
    // The folder and the earlier downloads in it have to go first, or a plain file couldn't take
    // its path.
    ASSERT_TRUE(platform::write_file_atomic(update_download_dir(), "in the way"));
    auto blocked = run(fetch_update(deps(), server.url("/download")));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Couldn't save the update: Not a directory");
}

TEST_F(UpdateFixture, ADownloadNeverChangesTheFileAnInstallIsReading) {
    // The two contents differ in letter and in length, so a file that was partly overwritten or
    // cut short equals neither.
    const std::string old_bytes(600'000, 'o');
    const std::string new_bytes(700'000, 'n');
    test::FakeUpstream server([&](httplib::Server& s) {
        s.Get("/Orvel-Desktop-0.7.exe", [&](auto&, auto& res) { res.set_content(new_bytes, "application/octet-stream"); });
    });
    // This is the path the download will choose for the address below, so both sides really
    // compete for one file.
    auto landing = update_download_dir() / "Orvel-Desktop-0.7.exe";
    ASSERT_TRUE(platform::write_file_atomic(landing, old_bytes));

    // An install is under way: the second download waits for it to end.
    auto installing = std::make_unique<std::unique_lock<std::mutex>>(installs->hold());
    auto done = std::make_shared<std::promise<Result<std::filesystem::path>>>();
    // run() can't be used here: it would block this thread until the download ends, while the
    // download waits for the lock this thread holds.
    spawn_task(rt.executor(), [](UpdateDeps deps, std::string url,
                                 std::shared_ptr<std::promise<Result<std::filesystem::path>>> p) -> Task<void> {
        p->set_value(co_await fetch_update(deps, url));
    }(deps(), server.url("/Orvel-Desktop-0.7.exe"), done), "download");
    auto finished = done->get_future();
    EXPECT_EQ(finished.wait_for(500ms), std::future_status::timeout);
    // Comparing inside EXPECT_TRUE keeps hundreds of thousands of characters out of the output
    // when the check fails.
    EXPECT_TRUE(*read_file(landing) == old_bytes) << "the file under install changed";

    installing.reset();
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
    auto path = finished.get();
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(*read_file(landing) == new_bytes);
}

TEST_F(UpdateFixture, ADownloadThatStallsFails) {
    test::ScriptedUpstream stalling([](test::RawConnection& c) {
        c.read_head();
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nsome bytes");
        // Keeps the connection open without sending more, so the download has to end through its
        // own 300 ms limit and not because the server hung up.
        c.wait_closed(10s);
    });
    auto r = run(fetch_update(deps(), stalling.url("/a.exe"), 300ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("The download stopped early: ", 0), 0u) << r.error();
    // Here the server is done right after its few bytes, so the body breaks off without a stall.
    // Both cases must give the same opening words.
    test::ScriptedUpstream breaking([](test::RawConnection& c) {
        c.read_head();
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nsome bytes");
    });
    auto broken = run(fetch_update(deps(), breaking.url("/a.exe")));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().rfind("The download stopped early: ", 0), 0u) << broken.error();
}

// A real executable padded past the smallest size an update may have.
std::string padded_executable(std::size_t size) {
    auto bytes = read_file(ORVEL_TEST_HELPER);
    EXPECT_TRUE(bytes);
    std::string out = *bytes;
    // Only ever grows the file: a helper that is already larger comes back whole, so callers can't
    // count on the exact size. Zeros after the end of an executable don't keep it from starting.
    if (out.size() < size) out.resize(size, '\0');
    return out;
}

struct SwapFixture : ::testing::Test {
    SwapFixture() {
        EXPECT_TRUE(platform::write_file_atomic(exe, "the running program"));
        std::filesystem::permissions(exe, std::filesystem::perms(0755));
    }
    // Each call writes to the same path, so a later download replaces the earlier one.
    std::filesystem::path download(const std::string& bytes) {
        auto p = t.dir.path() / "download.bin";
        EXPECT_TRUE(platform::write_file_atomic(p, bytes));
        return p;
    }
    test::TestState t;
    UpdateInstalls installs;
    std::filesystem::path exe = t.dir.path() / "app" / "orvel-desktop";
    // The write step is handed in as a function, which lets a test replace it with one that fails.
    SwapTarget target{exe, [](const std::filesystem::path& p, const std::string& b) {
                          return platform::write_file_atomic(p, b);
                      }};
};

TEST_F(SwapFixture, RefusesWhatIsNoProgram) {
    // The padding never shortens, so the substr is what guarantees 499,999 bytes, one less than
    // the 500,000 used in the tests that succeed.
    auto small =
        swap_in_update(installs, t.state->log(), download(padded_executable(499'999).substr(0, 499'999)), target);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), "The downloaded update looks wrong — check for updates again.");
    // At 2,000,015 bytes this is well past the size check, so it is the page's opening text that
    // gets it refused, with a message of its own.
    auto html =
        swap_in_update(installs, t.state->log(), download("<!DOCTYPE html>" + std::string(2'000'000, ' ')), target);
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error(), "The download was damaged or blocked — check for updates again.");
    EXPECT_EQ(*read_file(exe), "the running program");
}

TEST_F(SwapFixture, SwapsAndStartsTheNewProgram) {
    auto r = swap_in_update(installs, t.state->log(), download(padded_executable(500'000)), target);
    ASSERT_TRUE(r) << r.error();
    // The replaced program is kept beside the new one, under its own name with ".old.exe" added.
    EXPECT_EQ(*read_file(exe.parent_path() / "orvel-desktop.old.exe"), "the running program");
    // The larger of the two sizes is right because a helper above 500,000 bytes is not cut down.
    EXPECT_EQ(std::filesystem::file_size(exe), std::max<std::uintmax_t>(500'000, std::filesystem::file_size(ORVEL_TEST_HELPER)));
    // The rights come from the program being replaced, not from the download. The next test relies
    // on this: with 0644 on the old file, the new one can't be started.
    EXPECT_EQ(std::filesystem::status(exe).permissions(), std::filesystem::perms(0755));
    EXPECT_EQ(t.lines("info"), std::vector<std::string>{"Updated to the new version"});
}

TEST_F(SwapFixture, UndoesItsStepsOnFailure) {
    SwapTarget failing_write = target;
    failing_write.write = [](const std::filesystem::path&, const std::string&) -> Result<void> { return fail("disk full"); };
    auto w = swap_in_update(installs, t.state->log(), download(padded_executable(500'000)), failing_write);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "Couldn't write the new version: disk full");
    // The old program must be back at its own path with its content unchanged, although the write
    // of the new one failed.
    EXPECT_EQ(*read_file(exe), "the running program");

    // A program file without the right to run: the start fails and the old file comes back.
    std::filesystem::permissions(exe, std::filesystem::perms(0644));
    auto s = swap_in_update(installs, t.state->log(), download(padded_executable(500'000)), target);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Couldn't start the new version: Permission denied");
    EXPECT_EQ(*read_file(exe), "the running program");
    // In the second attempt the new file was written before the start failed, so the success line
    // must wait until the program has started.
    EXPECT_TRUE(t.lines("info").empty());

    // The running file can't be found: the system's reason alone.
    SwapTarget lost = target;
    // The executable field holds either a path or an error, so a lookup that failed can be passed
    // in as it is.
    lost.executable = fail("No such file or directory");
    auto l = swap_in_update(installs, t.state->log(), download(padded_executable(500'000)), lost);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), "No such file or directory");
}

TEST_F(UpdateFixture, TheLoopChecksOnScheduleAndInstalls) {
    test::TempDir app;
    auto exe = app.path() / "orvel-desktop";
    ASSERT_TRUE(platform::write_file_atomic(exe, "old"));
    std::filesystem::permissions(exe, std::filesystem::perms(0755));
    // The handlers run on the server's threads while the test thread reads and sets these values,
    // so the counter and the flag are atomic.
    std::atomic<int> feed_calls{0};
    std::string program = padded_executable(500'000);
    std::atomic<bool> newer{false};
    test::FakeUpstream server([&](httplib::Server& s) {
        s.Get("/a.exe", [&](auto&, auto& res) { res.set_content(program, "application/octet-stream"); });
    });
    // The feed names the download on the same fake.
    test::FakeUpstream feed([&](httplib::Server& s) {
        s.Get("/feed", [&](auto&, auto& res) {
            ++feed_calls;
            std::string version = newer ? "0.7" : "0.6.45";
            res.set_content(R"({"version":")" + version + R"(","url":")" + server.url("/a.exe") + R"("})",
                            "application/json");
        });
    });
    t.state->endpoints.update_feed = feed.url("/feed");
    std::promise<void> exited;
    SwapTarget target{exe, [](const std::filesystem::path& p, const std::string& b) { return platform::write_file_atomic(p, b); }};
    // The exit step only fulfils a promise here, so the test can see that the loop asked to exit
    // without the test process ending.
    spawn_task(rt.executor(), auto_update_task(deps(), [&] { exited.set_value(); }, target), "update");

    // Waits until the loop is asleep on the fake clock. Advancing or reading the waits before that
    // would race with the task.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // 180,000 ms is three minutes: the loop sleeps before its first check, so the feed hasn't been
    // asked yet.
    EXPECT_EQ(clock->waits(), std::vector<std::int64_t>{180'000});
    EXPECT_EQ(feed_calls, 0);
    clock->advance(180'000);
    // The loop sleeps again only after its check has ended, which makes the count settled and
    // ready to read.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(feed_calls, 1);
    // Between checks the wait is 1,800,000 ms, half an hour.
    EXPECT_EQ(clock->waits().back(), 1'800'000);
    // Set while the loop sleeps, so the second check is the first to see the newer version.
    newer = true;
    clock->advance(1'800'000);
    // Checked, downloaded and installed: then 1.2 s before the exit.
    ASSERT_TRUE(clock->wait_for_sleepers(1, 20'000));
    EXPECT_EQ(clock->waits().back(), 1'200);
    EXPECT_EQ(feed_calls, 2);
    clock->advance(1'200);
    EXPECT_EQ(exited.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(std::filesystem::exists(app.path() / "orvel-desktop.old.exe"));
    // The three lines follow the order of the steps. The download of about 500,000 bytes is less
    // than one MB and so is logged as 0.
    EXPECT_EQ(t.lines("info"), (std::vector<std::string>{"Updating itself to 0.7", "Downloaded version update (0 MB)",
                                                         "Updated to the new version"}));
}

}  // namespace
}  // namespace orvel
