/*
 * Finds out which of the other PCs answer and sends them files over HTTP. A send looks the machine
 * up by name, opens the file on the blocking pool and hands the open reader to an `UploadBody`,
 * which the HTTP client drains piece by piece through `next`. A 404 or 405 to that streamed
 * request leads to a second attempt that reads the file again and posts it as one JSON body. Both
 * routes finish in `inbox_outcome`, which turns the answer into the text the person reads.
 * Failures travel back as such texts too, so callers can show either result as it is.
 */
#include "links/send.hpp"

#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/activity_log.hpp"
#include "app/settings_store.hpp"
#include "app/window_events.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/own_strand.hpp"
#include "core/text.hpp"
#include "links/machines.hpp"
#include "links/peers.hpp"
#include "platform/file_access.hpp"
#include "platform/plain_file.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// Takes its arguments by value because the coroutine may still be suspended when the caller's own
// copies are gone.
Task<bool> answers_hello(std::shared_ptr<http::Client> client, std::string url) {
    http::ClientRequest request;
    request.url = std::move(url);
    request.timeout = k_hello_timeout;
    // The greeting is a short text; its body says nothing more.
    auto answer = co_await send_bounded(std::move(client), std::move(request), k_peer_answer_limit);
    // A failed exchange, a timeout included, counts the same as a refusal: the machine is not
    // online.
    co_return answer && is_2xx(answer->status);
}

// Both branches send the machine's own code as the bearer token; they differ only in the device it
// is presented under.
void add_peer_headers(const SettingsStore& settings, http::ClientRequest& request, const Machine& machine) {
    request.headers.set("Authorization", "Bearer " + machine.code);
    if (!machine.device.empty()) {
        // The phone's credential, under the phone's device; without a name,
        // so the other PC's list keeps calling that phone by its own.
        request.headers.set("x-orvel-device", machine.device);
        return;
    }
    request.headers.set("x-orvel-device", peer_device_id(settings.snapshot().pc_id));
    request.headers.set("x-orvel-device-name", pc_name());
}

// What the person here can do when the other PC won't take this PC's code:
// whatever the phone was given for that PC, a link made between the two
// PCs themselves holds.
constexpr std::string_view k_link_the_pcs = "Link the two PCs from Other PCs in Orvel Desktop, then send it again.";

// The other PC's refusal without its advice, which speaks to the person at
// that PC or to its phone (where to copy its access code from): its first
// sentence.
std::string what_was_refused(std::string_view reason) {
    // The space after the full stop is part of the search, so "1.5" doesn't end a sentence. "Wrong
    // code. Copy it again." is cut at index 10 plus one, which leaves "Wrong code.".
    auto end = reason.find(". ");
    std::string first(end == std::string_view::npos ? reason : reason.substr(0, end + 1));
    // A reason without a full stop, such as "it said no", gets one here, since the caller puts
    // another sentence right behind it.
    if (!first.ends_with('.')) first += '.';
    return first;
}

// The other PC's answer to either inbox route, as the person reads it.
Result<std::string> inbox_outcome(const http::ClientResponse& answer, const Machine& machine, const std::string& file,
                                  bool print) {
    // The body may be anything, an HTML error page for example. When it isn't a JSON object,
    // `text_of` gives empty texts and the status alone decides between success and failure.
    auto parsed = http::parse_json_text(answer.body);
    auto text_of = [&parsed](const char* key) {
        return parsed && parsed->is_object() ? json_text_or(*parsed, key, "") : std::string();
    };
    if (!is_2xx(answer.status)) {
        // A file saved there and then not printed was not refused: say both
        // halves, where the other PC tells them apart.
        std::string saved = text_of("saved");
        std::string not_printed = text_of("print_error");
        if (!saved.empty() && !not_printed.empty())
            return fail(fmt::format("Sent {} to {}, saved as {}, but it wasn't printed: {}", file, machine.name, saved,
                                    not_printed));
        std::string reason = error_message_of(answer.body);
        // Only a text counts: an answer whose message is of another type says no more than a bare refusal.
        if (reason.empty()) reason = "it said no";
        // These two statuses concern the code this PC presented, so the other PC's advice is cut
        // off and replaced by what can be done here. Other refusals keep their full reason.
        if (answer.status == 401 || answer.status == 403)
            return fail(fmt::format("{} refused the file: {} {}", machine.name, what_was_refused(reason),
                                    k_link_the_pcs));
        return fail(fmt::format("{} refused the file: {}", machine.name, reason));
    }
    // Stays in the sentence when a 2xx answer carries no JSON object: the file still counts as
    // sent.
    std::string saved = "its inbox";
    if (parsed && parsed->is_object()) saved = json_text_or(*parsed, "saved", saved);
    return fmt::format("Sent {} to {}, saved as {}{}", file, machine.name, saved, print ? " and sent to its printer" : "");
}

// Starts again from the path, because the streamed attempt has taken the first reader with it. The
// whole file is held in memory here, and Base64 makes it a third larger: 41,943,040 bytes become
// 55,924,056 characters, about 53.3 MiB.
Task<Result<std::string>> send_in_one_body(LinksDeps deps, Machine machine, std::string base,
                                           std::string path, std::string file, bool print) {
    auto read = [path] { return platform::read_plain_file(path, k_fallback_send_limit, platform::LastLink::follow); };
    auto bytes = co_await run_blocking(std::move(read));
    if (!bytes) co_return fail(fmt::format("Couldn't read {}: {}", path, bytes.error()));
    nlohmann::ordered_json body{{"data", base64_encode(*bytes)}, {"name", file}, {"print", print}};
    bytes->clear();
    http::ClientRequest request;
    request.method = "POST";
    request.url = base + "/orvel/inbox";
    add_peer_headers(*deps.settings, request, machine);
    request.headers.set("content-type", "application/json");
    // With the replacing handler, invalid UTF-8 becomes the replacement character; the library's
    // default would throw instead.
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.timeout = k_fallback_timeout;
    auto answer = co_await send_bounded(deps.client, std::move(request), k_peer_answer_limit);
    if (!answer) co_return fail(fmt::format("{} didn't answer ({}). Is Orvel Desktop running there?", machine.name, answer.error()));
    co_return inbox_outcome(*answer, machine, file, print);
}

// Carries the size and the reader out of the blocking job together, so the size announced is the
// one found when this very file was opened.
struct OpenedFile {
    std::uint64_t size = 0;
    std::unique_ptr<platform::FileReader> reader;
};

}  // namespace

// The prefix takes 9 of the 64 characters, which leaves 55 for the PC id.
std::string peer_device_id(std::string_view pc_id) {
    return take_chars(without_controls("orvel-pc-" + std::string(pc_id)), k_peer_device_id_limit);
}

nlohmann::ordered_json linked_pc_json(const LinkedPc& pc) {
    return nlohmann::ordered_json{{"name", pc.name}, {"online", pc.online}};
}

namespace {

// One machine's greeting, written into its own slot: a char each, since
// neighbouring bits of a vector<bool> can't be written from two threads.
Task<void> probe_one(std::shared_ptr<http::Client> client, std::string url, std::shared_ptr<std::vector<char>> answered,
                     std::size_t slot) {
    (*answered)[slot] = co_await answers_hello(std::move(client), std::move(url));
}

}  // namespace

Task<std::vector<LinkedPc>> linked_pcs(LinksDeps deps) {
    auto machines = deps.machines->read();
    std::vector<LinkedPc> listed;
    if (machines.empty()) co_return listed;
    // Sized once before any probe starts and not resized afterwards, so each probe can write its
    // slot without a lock. The probes share ownership of it.
    auto online = std::make_shared<std::vector<char>>(machines.size(), char(0));
    std::vector<Task<void>> probes;
    for (std::size_t i = 0; i < machines.size(); ++i) {
        auto url = machine_base_url(*deps.settings, machines[i].reach) + "/orvel/peer/hello";
        probes.push_back(probe_one(deps.client, std::move(url), online, i));
    }
    co_await run_all(std::move(probes));
    // Read only after `run_all` has finished, and by index, so the list keeps the machines' order
    // whichever answered first.
    for (std::size_t i = 0; i < machines.size(); ++i) listed.push_back({machines[i].name, (*online)[i] != 0});
    co_return listed;
}

std::string size_text(std::uint64_t bytes) {
    double mib = static_cast<double>(bytes) / 1'048'576.0;
    // The unit is chosen before rounding: 1,610,612,736 bytes are 1536 MiB and give "1.5 GB",
    // while 1023.7 MiB still gives "1024 MB".
    if (mib >= 1024.0) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1'073'741'824.0);
    // The default rounding mode takes a value halfway to the even neighbour.
    auto whole = static_cast<std::uint64_t>(std::nearbyint(mib));
    // 300,000 bytes are about 0.29 MiB and round to 0, so they are shown as "1 MB"; an empty file
    // stays "0 MB".
    if (bytes > 0 && whole == 0) whole = 1;
    return fmt::format("{} MB", whole);
}

// The start time is read through `m_clock`, since the `clock` parameter has been moved from by
// then. That relies on `m_clock` being declared before `m_last_event_ms`.
UploadBody::UploadBody(std::shared_ptr<Clock> clock, std::shared_ptr<const WindowEvents> events, std::string to,
                       std::string file, std::uint64_t size, std::unique_ptr<platform::FileReader> reader)
    : m_clock(std::move(clock)),
      m_events(std::move(events)),
      m_to(std::move(to)),
      m_file(std::move(file)),
      m_size(size),
      m_last_event_ms(m_clock->steady_ms()),
      m_reader(std::move(reader)) {}

// A null `m_reader` means that reading is over; later calls then return at once and leave the
// queue empty.
Task<Result<void>> UploadBody::read_ahead() {
    // Past the announced size the other side takes nothing more.
    if (m_reader && m_read >= m_size) m_reader.reset();
    if (!m_reader) co_return Result<void>();
    // The job works on copies and its own share of the reader, not on `this`, so it touches no
    // member from the blocking pool. The counters and the queue change only after the await.
    auto read = [reader = m_reader, left = m_size - m_read]() mutable -> Result<std::vector<std::string>> {
        std::vector<std::string> pieces;
        // With full reads, a 10 MiB file takes three trips of 4, 4 and 2 pieces. `left` caps the
        // last piece at the announced size.
        while (left > 0 && pieces.size() < k_pieces_per_read) {
            auto piece = reader->read_some(static_cast<std::size_t>(std::min<std::uint64_t>(k_upload_piece, left)));
            if (!piece) return tl::unexpected(piece.error());
            if (piece->empty()) break;
            left -= piece->size();
            pieces.push_back(std::move(*piece));
        }
        return pieces;
    };
    auto pieces = co_await run_blocking(std::move(read));
    if (!pieces) {
        m_reader.reset();
        co_return tl::unexpected(pieces.error());
    }
    // An empty trip means the file ended before the announced size was reached.
    if (pieces->empty()) m_reader.reset();
    for (auto& piece : *pieces) {
        m_read += piece.size();
        m_read_ahead.push_back(std::move(piece));
    }
    co_return Result<void>();
}

// Goes to the file only when the queue is empty, so one body holds at most 4 MiB read ahead. A
// queue still empty after that is the end of the body, told by an empty optional.
Task<Result<std::optional<std::string>>> UploadBody::next() {
    if (m_read_ahead.empty()) {
        auto read = co_await read_ahead();
        if (!read) co_return tl::unexpected(read.error());
    }
    if (m_read_ahead.empty()) co_return std::optional<std::string>();
    std::string piece = std::move(m_read_ahead.front());
    m_read_ahead.pop_front();
    // Counts what was handed to the HTTP client, which may run ahead of what has reached the other
    // PC.
    m_sent += piece.size();
    std::int64_t now = m_clock->steady_ms();
    // The last piece is reported however recent the previous event was; otherwise the window could
    // stop short of the full size.
    if (now - m_last_event_ms > k_progress_gap_ms || m_sent == m_size) {
        m_last_event_ms = now;
        m_events->emit("peer-progress",
                       nlohmann::ordered_json{{"file", m_file}, {"sent", m_sent}, {"size", m_size}, {"to", m_to}});
    }
    co_return std::optional<std::string>(std::move(piece));
}

Task<Result<std::string>> send_file_to_machine(LinksDeps deps, std::string name, std::string path, bool print) {
    const auto& machines = deps.machines;
    std::optional<Machine> machine;
    std::string wanted = trim(name);
    for (auto& known : machines->read()) {
        // The first match in the list wins when two machines have the same name.
        if (!same_machine_name(known.name, wanted)) continue;
        machine = std::move(known);
        break;
    }
    if (!machine)
        co_return fail(fmt::format("No machine called \"{}\". Known machines: {}", name, machines->names_text()));
    auto open = [path]() -> Result<OpenedFile> {
        auto opened = platform::open_plain_file(path, platform::LastLink::follow);
        if (!opened) return tl::unexpected(opened.error());
        return OpenedFile{opened->size, std::move(opened->reader)};
    };
    auto opened = co_await run_blocking(std::move(open));
    if (!opened) co_return fail(fmt::format("Couldn't read {}: {}", path, opened.error()));
    std::string file = fs::path(path).filename().string();
    // A path ending in a slash has no file name, and a name that isn't UTF-8 can't go into the
    // JSON events or body.
    if (file.empty() || !is_valid_utf8(file)) file = "file";
    std::string base = machine_base_url(*deps.settings, machine->reach);
    deps.log->info(fmt::format("Sending {} ({}) to {}{}", file, size_text(opened->size), machine->name,
                               print ? " to print" : ""));

    http::ClientRequest request;
    request.method = "POST";
    // The name is encoded so that one like "a&b.txt" isn't taken for a second query parameter.
    request.url = fmt::format("{}/orvel/inbox/stream?name={}&print={}", base, percent_encode(file),
                              print ? "true" : "false");
    add_peer_headers(*deps.settings, request, *machine);
    request.headers.set("content-type", "application/octet-stream");
    // No time limit: a large file on a slow network takes as long as it takes.
    request.body_source = std::make_shared<UploadBody>(deps.clock, deps.events, machine->name, file, opened->size,
                                                       std::move(opened->reader));
    auto answer = co_await send_bounded(deps.client, std::move(request), k_peer_answer_limit);
    if (!answer)
        co_return fail(fmt::format("Sending {} to {} stopped ({}). Is Orvel Desktop running there?", file, machine->name,
                                   answer.error()));
    if (answer->status == 404 || answer->status == 405) {
        // Only the reader was moved into the request, so the size is still there to check. A file
        // of exactly 41,943,040 bytes still goes by the one-body route.
        if (opened->size > k_fallback_send_limit)
            co_return fail(fmt::format("Update Orvel Desktop on {} to send it files this big.", machine->name));
        co_return co_await send_in_one_body(deps, *machine, base, path, file, print);
    }
    co_return inbox_outcome(*answer, *machine, file, print);
}

Task<std::vector<std::string>> send_files(LinksDeps deps, std::string name, std::vector<std::string> paths) {
    std::vector<std::string> texts;
    for (const auto& path : paths) {
        // Awaited inside the loop, so one upload runs at a time. The machine is looked up afresh
        // for each file, and a failure takes its place in the list without stopping the rest.
        auto sent = co_await send_file_to_machine(deps, name, path, false);
        texts.push_back(sent ? *sent : sent.error());
    }
    co_return texts;
}

}  // namespace orvel
