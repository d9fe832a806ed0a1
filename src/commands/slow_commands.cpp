/*
 * Runs the window commands that wait on the network, the disk or a system change, and registers
 * them in the command table. Thin wrappers read the arguments, await or queue the work, and turn
 * its result into JSON or pass its error on. The connection test goes outward in steps, from the
 * local server to the bridge's status to a round trip through the relay, and stops at the first
 * step that settles the answer. Work that blocks is moved to a blocking pool or handed back as a
 * job.
 */
#include "commands/slow_commands.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/end_programs.hpp"
#include "platform/program_search.hpp"
#include "app/endpoints.hpp"
#include "app/services.hpp"
#include "app/settings_store.hpp"
#include "update/update.hpp"
#include "api/guard.hpp"
#include "links/bridge.hpp"
#include "links/peers.hpp"
#include "core/json_io.hpp"

namespace orvel {

namespace {

// Redirects count as failures too: 204 passes, 302 doesn't.
bool is_success_status(int status) { return status >= 200 && status <= 299; }

// Whether the local server answers its greeting on `port`. Why it doesn't is
// of no use to the person: the answer names the port alone.
Task<bool> local_server_answers(std::shared_ptr<http::Client> client, std::uint16_t port) {
    http::ClientRequest probe;
    probe.url = fmt::format("http://127.0.0.1:{}/", port);
    probe.timeout = k_local_probe_limit;
    auto answer = co_await client->send(std::move(probe));
    // A failed send has no status, so the answer is tested before it is read.
    co_return answer && is_success_status(answer->status);
}

}  // namespace

std::string relay_address(std::string_view bridge_url, std::string_view path) {
    // Spaces go first, or they would hide the slashes: " relay// " with "/p/7" gives "relay/p/7".
    // The path must bring its own leading slash.
    std::string base = trim(bridge_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
}

Result<void> keep_secret_on_https(const Endpoints& endpoints, http::ClientRequest& request) {
    return http::keep_on_https(request, endpoints.allow_loopback_http);
}

Task<Result<std::string>> test_connection(CommandDeps deps) {
    // One snapshot serves the whole test, so settings saved during a wait can't mix an old port
    // with a new access code.
    const Settings settings = deps.settings->snapshot();
    const bool local = co_await local_server_answers(deps.client, settings.port);
    // The local server is tested first because the relay's round trip ends there too: a failure
    // later on then points at the bridge.
    if (!local) co_return fail(fmt::format("Nothing is answering on port {} on this PC.", settings.port));
    // A bridge that is turned off is a success with a limit, since phones on the same network can
    // still connect.
    if (!settings.use_bridge)
        co_return fmt::format("Answering on port {}. The bridge is off, so phones must be on this network.",
                              settings.port);
    const std::string bridge = deps.bridge->status();
    // Must come before the comparison with "Connected", which would turn this state into a
    // failure.
    if (bridge == k_bridge_not_set_up)
        co_return fmt::format("Answering on port {}. The bridge isn't set up in this build, so phones must be on "
                              "this network.",
                              settings.port);
    if (bridge != "Connected")
        co_return fail(fmt::format("This PC answers on port {}, but the bridge says: {}", settings.port, bridge));

    // Through the relay and back to our own server, as a phone's request comes.
    http::ClientRequest round_trip;
    // The PC's id in the path tells the relay which PC is meant: for id 7 the path is
    // /p/7/v1/models.
    round_trip.url = relay_address(settings.bridge_url, fmt::format("/p/{}/v1/models", settings.pc_id));
    round_trip.headers.add("authorization", "Bearer " + settings.access_code);
    round_trip.timeout = k_relay_probe_limit;
    // Checked before sending because the request already carries the access code. On a refusal
    // nothing goes out.
    if (auto safe = keep_secret_on_https(*deps.endpoints, round_trip); !safe)
        co_return fail(fmt::format("Couldn't reach the bridge: {}", safe.error()));
    auto answer = co_await deps.client->send(std::move(round_trip));
    if (!answer) co_return fail(fmt::format("Couldn't reach the bridge: {}", answer.error()));
    // With two-step verification on, our own round trip has the access code
    // but no verified phone's token: the guard's answer to that shows the
    // request came through, and verified phones get in.
    if (answer->status == 401 && settings.require_2fa && error_message_of(answer->body) == k_unverified_phone_text)
        co_return std::string(k_all_good);
    // Any other 401 ends here as a failure: one with two-step verification off, or one whose
    // message isn't the guard's for an unverified phone.
    if (!is_success_status(answer->status))
        co_return fail(fmt::format("The bridge answered {} — phones may not get through.", answer->status));
    co_return std::string(k_all_good);
}

Result<std::string> install_ollama(std::string_view search_path) {
    const std::string program = platform::program_file_name("ollama");
    for (const auto& folder : platform::search_path_folders(search_path)) {
        std::error_code ec;
        // The error code form doesn't throw, so a folder that can't be looked at counts as one
        // without the program and the search goes on.
        if (std::filesystem::exists(folder / program, ec)) return std::string(k_ollama_here);
    }
    return fail(std::string(k_ollama_how_to));
}

namespace {

Task<Result<OrderedJson>> check_update_command(CommandContext c, CommandCall) {
    // There is no failure branch here: whatever the check found reaches the window as a status.
    auto status = co_await check_for_update(c.deps.update);
    co_return update_status_json(status);
}

Task<Result<OrderedJson>> download_update_command(CommandContext c, CommandCall call) {
    auto url = arg_text(call, "url");
    if (!url) co_return tl::unexpected(url.error());
    auto path = co_await fetch_update(c.deps.update, std::move(*url));
    if (!path) co_return tl::unexpected(path.error());
    // install_update takes only what this run fetched.
    c.services.downloads->remember(*path);
    co_return OrderedJson(decode_lossy(path->string()));
}

Task<Result<OrderedJson>> test_connection_command(CommandContext c, CommandCall) {
    auto sentence = co_await test_connection(c.deps);
    if (!sentence) co_return tl::unexpected(sentence.error());
    co_return OrderedJson(*sentence);
}

Task<Result<OrderedJson>> install_ollama_command(CommandContext c, CommandCall) {
    // A PATH folder may sit on a slow disk: looked at on the blocking pool.
    auto look = [search_path = c.services.program_search_path()] { return install_ollama(search_path); };
    // The search path is fetched before this point and kept in the job, so only the folder lookups
    // run on the pool.
    auto sentence = co_await run_blocking(std::move(look));
    if (!sentence) co_return tl::unexpected(sentence.error());
    co_return OrderedJson(*sentence);
}

Result<BlockingJob> set_keep_running_job(const CommandContext& c, const CommandCall& call) {
    // The flag is read before a job exists, so a bad argument fails the call without queuing
    // anything.
    auto on = arg_flag(call, "on");
    if (!on) return tl::unexpected(on.error());
    // The job captures its own handles and flag instead of referring to the context and call,
    // which are only borrowed here and may be gone when it runs.
    return BlockingJob([settings = c.deps.settings, log = c.deps.log, keep_running = c.services.keep_running,
                        on = *on]() -> Result<OrderedJson> {
        auto done = keep_running(*settings, *log, on);
        if (!done) return tl::unexpected(done.error());
        // Success has nothing to report, so the window gets a JSON null.
        return nullptr;
    });
}

}  // namespace

// Coroutines are added as tasks. set_keep_running differs: its function only prepares a job, which
// the table needs to run as blocking work.
void add_slow_commands(CommandTable& table) {
    add_task(table, "check_update", check_update_command);
    add_task(table, "download_update", download_update_command);
    add_task(table, "test_connection", test_connection_command);
    add_task(table, "install_ollama", install_ollama_command);
    add_blocking_job(table, "set_keep_running", set_keep_running_job);
}

}  // namespace orvel
