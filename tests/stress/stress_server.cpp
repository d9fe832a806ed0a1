// The local API's real route table served on 127.0.0.1 in a process of its
// own, so the stress tests can read its memory from /proc while they press on
// it. Prints "port N" once it listens; ends when its standard input closes.
//
//   orvel_stress_server [--limits-ms N] [--body-grace-ms N] [--per-peer N] [--fd-limit N]
//
// --limits-ms shortens the head, body, idle and send limits to N ms;
// --body-grace-ms shortens the grace a body has before its rate counts;
// --fd-limit sets the soft open-file limit (else it is raised to the hard one).

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>

#include "program/routes.hpp"
#include "http/server.hpp"
#include "platform/heap.hpp"
#include "platform/open_files.hpp"
#include "support/server_router.hpp"
#include "support/test_state.hpp"

namespace {

struct Options {
    orvel::http::ServerLimits limits;
    long fd_limit = 0;
};

Options read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view name = argv[i];
        long value = std::atol(argv[i + 1]);
        if (name == "--limits-ms") {
            auto limit = std::chrono::milliseconds(value);
            options.limits.head = options.limits.body_stall = options.limits.idle = options.limits.send_stall = limit;
        } else if (name == "--body-grace-ms") {
            options.limits.body_grace = std::chrono::milliseconds(value);
        } else if (name == "--per-peer") {
            options.limits.connections_per_peer = static_cast<std::size_t>(value);
        } else if (name == "--fd-limit") {
            options.fd_limit = value;
        }
    }
    return options;
}

bool set_soft_fd_limit(long soft) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = static_cast<rlim_t>(soft);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvel;
    Options options = read_options(argc, argv);
    bool limited = options.fd_limit > 0 ? set_soft_fd_limit(options.fd_limit)
                                        : static_cast<bool>(platform::raise_open_file_limit());
    if (!limited) {
        std::fprintf(stderr, "stress server: couldn't set the open-file limit\n");
        return 2;
    }
    Settings settings;
    settings.access_code = "the-right-code";
    test::TestState test_state(settings);
    // As the program does at its start.
    platform::keep_large_buffers_for_reuse();
    Runtime runtime(4);
    auto bound = http::Listener::bind(runtime.executor(), "127.0.0.1", 0, options.limits);
    if (!bound) {
        std::fprintf(stderr, "stress server: %s\n", bound.error().c_str());
        return 2;
    }
    auto listener = *bound;
    // The routes that take uploads of any length gather the pieces into
    // batches of a few MiB and write each on the blocking pool; this one does
    // the same but drops the batches instead of filling a disk.
    auto routes = server_routes(test_state.state);
    routes.push_back({"POST", "/stress/upload",
                      [](http::Request request) -> Task<http::Reply> {
                          constexpr std::size_t k_batch = 8 * 1024 * 1024;
                          std::uint64_t taken = 0;
                          bool ended = false;
                          while (!ended) {
                              std::string batch;
                              while (batch.size() < k_batch) {
                                  auto piece = co_await request.body_stream->next();
                                  if (!piece) co_return http::text_response(400, piece.error());
                                  if (!*piece) {
                                      ended = true;
                                      break;
                                  }
                                  taken += (*piece)->size();
                                  if (batch.empty()) batch = std::move(**piece);
                                  else batch += **piece;
                              }
                              auto write = [batch = std::move(batch)] { return batch.size(); };
                              co_await run_blocking(std::move(write));
                          }
                          co_return http::text_response(200, std::to_string(taken));
                      },
                      http::k_streamed_body, http::Access{http::Caller::phone, "Stress"}});
    auto router = orvel::testing::make_server_router(test_state.state, std::move(routes));
    std::promise<void> ended;
    asio::co_spawn(runtime.executor(), listener->serve(router), [&ended](std::exception_ptr, Result<void>) {
        ended.set_value();
    });
    std::printf("port %u\n", static_cast<unsigned>(listener->port()));
    std::fflush(stdout);

    // The test holds the other end of standard input; its end is ours.
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    listener->stop();
    ended.get_future().wait_for(std::chrono::seconds(10));
    runtime.stop();
    return 0;
}
