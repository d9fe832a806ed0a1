// The curl engine's bookkeeping of the descriptors curl hands to the event
// loop, driven by a stand-in for the library that plays the order a real
// transfer to a named host uses: the resolver's descriptor first, then the
// connection's socket, which the system gives the number the resolver's just
// let go of.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "http/curl_engine.hpp"

namespace orvel::http::curl_client {
namespace {

using namespace std::chrono_literals;

// What the stand-in library was handed, and what it does when the loop
// reports a descriptor ready.
struct FakeLibrary {
    curl_socket_callback socket_cb = nullptr;
    void* socket_data = nullptr;
    curl_opensocket_callback open_cb = nullptr;
    void* open_data = nullptr;
    curl_closesocket_callback close_cb = nullptr;
    void* close_data = nullptr;
    CURL* easy = nullptr;
    std::vector<std::pair<curl_socket_t, int>> actions;  // multi_socket_action's calls
    std::function<void(curl_socket_t, int)> on_action;   // run inside that call, as curl would
    // Runs inside multi_add_handle, after easy is stored, so a callback fired from here already
    // carries the transfer's handle.
    std::function<void()> on_add;

    // What curl does through its callbacks, under the engine's lock.
    void watch(curl_socket_t fd, int what) { socket_cb(easy, fd, what, socket_data, nullptr); }
};

// The fakes stand in for plain C functions and get no pointer to the test's state, so they reach
// it through this global. It has to be set before an engine is built, because the setopt fakes
// write through it without a null check.
FakeLibrary* g_library = nullptr;

// The address serves only as a non-null handle; no fake ever dereferences the CURLM it is given.
CURLM* fake_multi_init() { return reinterpret_cast<CURLM*>(&g_library); }

CURLMcode fake_multi_setopt(CURLM*, CURLMoption option, ...) {
    va_list args;
    va_start(args, option);
    // The type named in va_arg has to match what the caller passed, so an argument is read only
    // for the options known here. Any other option is accepted with its argument left unread.
    if (option == CURLMOPT_SOCKETFUNCTION) g_library->socket_cb = va_arg(args, curl_socket_callback);
    else if (option == CURLMOPT_SOCKETDATA) g_library->socket_data = va_arg(args, void*);
    va_end(args);
    return CURLM_OK;
}

CURLcode fake_easy_setopt(CURL*, CURLoption option, ...) {
    va_list args;
    va_start(args, option);
    if (option == CURLOPT_OPENSOCKETFUNCTION) g_library->open_cb = va_arg(args, curl_opensocket_callback);
    else if (option == CURLOPT_OPENSOCKETDATA) g_library->open_data = va_arg(args, void*);
    else if (option == CURLOPT_CLOSESOCKETFUNCTION) g_library->close_cb = va_arg(args, curl_closesocket_callback);
    else if (option == CURLOPT_CLOSESOCKETDATA) g_library->close_data = va_arg(args, void*);
    va_end(args);
    return CURLE_OK;
}

CURLMcode fake_multi_add_handle(CURLM*, CURL* easy) {
    g_library->easy = easy;
    if (g_library->on_add) g_library->on_add();
    return CURLM_OK;
}

CURLMcode fake_multi_socket_action(CURLM*, curl_socket_t fd, int events, int* running) {
    *running = 1;
    // A timeout call succeeds but leaves no record, so actions holds nothing but events on real
    // descriptors.
    if (fd == CURL_SOCKET_TIMEOUT) return CURLM_OK;
    // Recorded before on_action runs, so the event is in the list even while the script is still
    // reacting to it.
    g_library->actions.emplace_back(fd, events);
    if (g_library->on_action) g_library->on_action(fd, events);
    return CURLM_OK;
}

CURLMsg* fake_multi_info_read(CURLM*, int* left) {
    *left = 0;
    return nullptr;
}

std::shared_ptr<const CurlFunctions> fake_functions() {
    auto f = std::make_shared<CurlFunctions>();
    f->multi_init = fake_multi_init;
    f->multi_setopt = fake_multi_setopt;
    f->easy_setopt = fake_easy_setopt;
    f->multi_add_handle = fake_multi_add_handle;
    f->multi_socket_action = fake_multi_socket_action;
    f->multi_info_read = fake_multi_info_read;
    f->multi_cleanup = [](CURLM*) { return CURLM_OK; };
    f->multi_remove_handle = [](CURLM*, CURL*) { return CURLM_OK; };
    // The easy handle in the test is really the address of a local FakeLibrary, so cleanup must
    // not free anything.
    f->easy_cleanup = [](CURL*) {};
    f->easy_pause = [](CURL*, int) { return CURLE_OK; };
    f->slist_free_all = [](curl_slist*) {};
    f->multi_strerror = [](CURLMcode) { return "fake"; };
    return f;
}

// A listening socket on 127.0.0.1 that the "connection" goes to.
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};

    // The port stays 0 for bind, which lets the system pick a free one; getsockname then writes
    // the chosen port back into address for the connection to use. A failure is recorded with
    // ADD_FAILURE because the fatal ASSERT macros cannot be used in a constructor.
    Listener() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no listener";
    }
    ~Listener() { ::close(fd); }
};

bool run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        // An io_context that has run out of work stays stopped, and run_one_for would return at
        // once without running later handlers unless it is restarted. The 20 ms slices let done be
        // checked again even when nothing happens.
        io.restart();
        io.run_one_for(20ms);
    }
    return done();
}

// The mask has to match exactly: an event reported as CURL_CSELECT_IN | CURL_CSELECT_ERR does not
// count as CURL_CSELECT_IN.
bool saw(const FakeLibrary& library, curl_socket_t fd, int events) {
    return std::find(library.actions.begin(), library.actions.end(), std::make_pair(fd, events)) !=
           library.actions.end();
}

struct ResolverEnd {
    const char* name;
    // When false, the number is closed with no word to the engine, and the next thing it hears is
    // the call to open_cb.
    bool removed_before_close;  // CURL_POLL_REMOVE comes before the resolver closes its end
};

// Found by googletest through the argument's namespace, so failures show the case's name instead
// of the struct's raw bytes.
void PrintTo(const ResolverEnd& order, std::ostream* out) { *out << order.name; }

class CurlEngineDescriptors : public ::testing::TestWithParam<ResolverEnd> {};

TEST_P(CurlEngineDescriptors, AConnectionOnTheResolversOldNumberIsWatchedAfresh) {
    // Declared first so that it is destroyed last, after the engine and the exchange that hold
    // pointers to it.
    FakeLibrary library;
    g_library = &library;
    Listener listener;
    asio::io_context io;
    auto engine = std::make_shared<Engine>(io.get_executor(), nullptr, fake_functions());
    auto ex = std::make_shared<Exchange>();
    ex->curl = fake_functions();
    ex->easy = reinterpret_cast<CURL*>(&library);

    int resolver[2];
    // The engine watches resolver[0]; the test keeps resolver[1] to play the side that delivers
    // the answer.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, resolver), 0);
    curl_socket_t connection = CURL_SOCKET_BAD;
    library.on_add = [&] { library.watch(resolver[0], CURL_POLL_IN); };
    library.on_action = [&](curl_socket_t fd, int events) {
        if (fd == resolver[0] && events == CURL_CSELECT_IN) {
            // The name is resolved: the resolver's end goes, and the
            // connection's socket gets its number.
            if (GetParam().removed_before_close) library.watch(fd, CURL_POLL_REMOVE);
            ::close(fd);
            curl_sockaddr address{AF_INET, SOCK_STREAM, 0, sizeof(sockaddr_in), {}};
            std::memcpy(&address.addr, &listener.address, sizeof listener.address);
            // POSIX gives a new socket the lowest free number. If resolver[0] was 9 and nothing
            // lower is free, closing it makes this call return 9 again, which is why the close has
            // to come first.
            connection = library.open_cb(library.open_data, CURLSOCKTYPE_IPCXN, &address);
            // A failure here returns from the lambda only; the test itself then stops at the wait
            // for connection below.
            ASSERT_NE(connection, CURL_SOCKET_BAD);
            ::fcntl(connection, F_SETFL, O_NONBLOCK);
            (void)::connect(connection, reinterpret_cast<const sockaddr*>(&listener.address),
                            sizeof listener.address);
            // A non-blocking connect signals its completion by making the socket writable.
            library.watch(connection, CURL_POLL_OUT);
        } else if (fd == connection && events == CURL_CSELECT_OUT) {
            library.watch(connection, CURL_POLL_IN);  // the request is out; now the answer
        }
    };
    // Both hooks have to be in place by now, since starting the exchange is what sets the script
    // going.
    engine->start(ex);
    // The byte stays buffered in the socket pair, so it makes resolver[0] readable whether the
    // watch begins before or after this write.
    ASSERT_EQ(::write(resolver[1], "r", 1), 1);
    ::close(resolver[1]);

    ASSERT_TRUE(run_until(io, [&] { return connection != CURL_SOCKET_BAD; }));
    // Without the same number there is no reuse to test, so a mismatch ends the test here.
    ASSERT_EQ(connection, resolver[0]) << "the system gave the connection another number";
    EXPECT_TRUE(run_until(io, [&] { return saw(library, connection, CURL_CSELECT_OUT); }))
        << "the connection's socket was never reported writable";
    // The kernel completes loopback connections into the listen backlog, so this blocking accept
    // does not depend on the loop running.
    int accepted = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(::write(accepted, "a", 1), 1);
    EXPECT_TRUE(run_until(io, [&] { return saw(library, connection, CURL_CSELECT_IN); }))
        << "the answer's first byte never woke the engine";
    EXPECT_FALSE(saw(library, connection, CURL_CSELECT_ERR));

    // From here on events are only recorded, so teardown cannot set the script off again.
    library.on_action = nullptr;
    // The watch is withdrawn while the descriptor is still open, and only then is the socket
    // handed back through the close callback paired with the one that opened it.
    library.watch(connection, CURL_POLL_REMOVE);
    library.close_cb(library.close_data, connection);
    engine->close();
    ::close(accepted);
    // The engine and exchange are destroyed after this, which the cleanup fakes allow because none
    // of them reads the global.
    g_library = nullptr;
}

// Each case's name becomes the test's suffix, as in
// Orders/CurlEngineDescriptors.AConnectionOnTheResolversOldNumberIsWatchedAfresh/RemovedThenClosed,
// so names have to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Orders, CurlEngineDescriptors,
                         ::testing::Values(ResolverEnd{"RemovedThenClosed", true},
                                           ResolverEnd{"ClosedUnannounced", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvel::http::curl_client
