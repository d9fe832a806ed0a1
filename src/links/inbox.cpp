#include "links/inbox.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "api/guard.hpp"
#include "app/link_codes.hpp"
#include "app/state.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "platform/file_access.hpp"
#include "platform/folders.hpp"
#include "platform/printing.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Candidates tried for one received name before giving up.
constexpr int k_name_attempts = 1000;
// Pieces of a streamed file are gathered to this size before each write,
// so the hops to the blocking pool stay few.
constexpr std::size_t k_write_batch = 1024 * 1024;

constexpr std::array k_printable = {
    ".pdf", ".ps",   ".txt",  ".text", ".md",   ".csv",  ".log",  ".rtf",  ".png",  ".jpg",  ".jpeg",
    ".gif", ".bmp",  ".tif",  ".tiff", ".webp", ".heic", ".doc",  ".docx", ".odt",  ".xls",  ".xlsx",
    ".ods", ".ppt",  ".pptx", ".odp",
};

std::string shown_path(const fs::path& path) { return decode_lossy(path.string()); }


http::Response saved_answer(const fs::path& path) {
    return http::json_response(200, json{{"ok", true}, {"saved", shown_path(path)}});
}

// After a successful save the file stays whatever printing says, and the
// sender must learn that, or it would send the file again.
std::string print_failed_text(const fs::path& path, const std::string& why) {
    return fmt::format("Saved {} in the inbox, but it wasn't printed: {}", shown_path(path), why);
}

template <class Place>
InboxSave place_in_inbox(const fs::path& inbox, const std::string& name, std::int64_t ms, Place place) {
    InboxSave out;
    for (int attempt = 0; attempt < k_name_attempts; ++attempt) {
        out.path = inbox_candidate(inbox, name, ms, attempt);
        platform::NewFileOutcome placed = place(out.path);
        if (placed.state == platform::NewFileState::taken) continue;
        if (placed.state == platform::NewFileState::failed) out.done = fail(placed.error);
        return out;
    }
    out.done = fail("every name for it is taken");
    return out;
}

Result<void> make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    return {};
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

fs::path inbox_dir() {
    fs::path home = platform::profile_dir().value_or(fs::path("."));
    return home / "Documents" / "Orvel" / "Inbox";
}

fs::path arriving_dir(const fs::path& inbox) { return inbox / ".arriving"; }

std::string clean_file_name(std::string_view name) {
    auto cut = name.find_last_of("/\\:");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    std::string kept;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7f) continue;
        // U+0080–U+009F: C2 80 to C2 9F in UTF-8.
        if (byte == 0xc2 && i + 1 < name.size()) {
            auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                ++i;
                continue;
            }
        }
        kept.push_back(static_cast<char>(byte));
    }
    std::string trimmed = trim(kept);
    trimmed.erase(0, trimmed.find_first_not_of('.'));
    return trimmed;
}

fs::path inbox_candidate(const fs::path& folder, const std::string& name, std::int64_t ms, int attempt) {
    if (attempt == 0) return folder / name;
    if (attempt == 1) return folder / fmt::format("{}-{}", ms, name);
    return folder / fmt::format("{}-{}-{}", ms, attempt, name);
}

InboxSave save_new_in_inbox(const fs::path& inbox, const std::string& name, std::string_view bytes,
                            std::int64_t ms) {
    return place_in_inbox(inbox, name, ms,
                          [bytes](const fs::path& path) { return platform::write_new_file(path, bytes); });
}

InboxSave move_into_inbox(const fs::path& from, const fs::path& inbox, const std::string& name, std::int64_t ms) {
    return place_in_inbox(inbox, name, ms,
                          [&from](const fs::path& path) { return platform::move_to_free_path(from, path); });
}

void clear_stale_arrivals(const fs::path& inbox, std::int64_t now_ms) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(arriving_dir(inbox), ec)) {
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec)) continue;
        auto written = entry.last_write_time(entry_ec);
        if (entry_ec) continue;
        auto written_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::file_clock::to_sys(written).time_since_epoch())
                              .count();
        if (now_ms - written_ms > k_arrival_leftover_ms) remove_quietly(entry.path());
    }
}

bool printable_file(const fs::path& path) {
    std::string extension = to_lower_ascii(path.extension().string());
    return std::find(k_printable.begin(), k_printable.end(), extension) != k_printable.end();
}

Result<void> print_here(const fs::path& path) {
    if (!printable_file(path))
        return fail("Only PDFs, text, pictures and office documents can be printed from here.");
    auto printed = platform::print_file(path, k_print_time_limit);
    if (printed) return {};
    if (printed.error().kind == platform::PrintFailure::not_started)
        return fail(fmt::format("Couldn't start printing: {}", printed.error().text));
    return fail(fmt::format("The printer wouldn't take it: {}", printed.error().text));
}

namespace {

using asio::experimental::awaitable_operators::operator&&;

// A streamed file on its way into the Inbox: the temporary file in
// ".arriving" is removed unless the transfer reaches the end.
class Arrival {
public:
    Arrival(fs::path path, std::unique_ptr<platform::FileWriter> file)
        : m_path(std::move(path)), m_file(std::move(file)) {}
    Arrival(const Arrival&) = delete;
    Arrival& operator=(const Arrival&) = delete;
    ~Arrival() {
        m_file.reset();
        if (!m_kept) remove_quietly(m_path);
    }
    const fs::path& path() const { return m_path; }
    platform::FileWriter& file() { return *m_file; }
    void keep() { m_kept = true; }

private:
    fs::path m_path;
    std::unique_ptr<platform::FileWriter> m_file;
    bool m_kept = false;
};

struct ArrivalStart {
    std::shared_ptr<Arrival> arrival;
    std::string error;
};

ArrivalStart start_arrival(const fs::path& inbox, std::int64_t ms) {
    fs::path folder = arriving_dir(inbox);
    // Two transfers that begin in one millisecond get files of their own.
    for (int attempt = 1; attempt < k_name_attempts; ++attempt) {
        fs::path path = inbox_candidate(folder, "file", ms, attempt);
        platform::NewFileWriter made = platform::create_new_file(path);
        if (made.state == platform::NewFileState::taken) continue;
        if (made.state == platform::NewFileState::failed) return {nullptr, made.error};
        return {std::make_shared<Arrival>(std::move(path), std::move(made.file)), {}};
    }
    return {nullptr, "every temporary name is taken"};
}

// Why a streamed file didn't arrive whole, with what the sender is told.
struct Stopped {
    int status;
    std::string text;
};

// Pieces of the body gathered up to one write.
struct Batch {
    std::string bytes;
    bool ended = false;
    std::optional<Stopped> stopped;
};

Task<Batch> read_batch(std::shared_ptr<http::BodyStream> body, std::shared_ptr<std::uint64_t> received) {
    Batch batch;
    while (batch.bytes.size() < k_write_batch) {
        auto piece = co_await body->next();
        if (!piece) {
            batch.stopped = Stopped{400, fmt::format("The file stopped arriving: {}", piece.error())};
            co_return batch;
        }
        if (!*piece) {
            batch.ended = true;
            co_return batch;
        }
        *received += (*piece)->size();
        if (*received > k_inbox_stream_limit) {
            batch.stopped = Stopped{413, fmt::format("That file is too big to receive: {} GB at most.",
                                                     k_inbox_stream_limit >> 30)};
            co_return batch;
        }
        // The first piece becomes the batch itself: no copy of it is made.
        if (batch.bytes.empty()) batch.bytes = std::move(**piece);
        else batch.bytes += **piece;
    }
    co_return batch;
}

Task<Result<void>> write_batch(std::shared_ptr<Arrival> arrival, std::string bytes) {
    auto write = [arrival, bytes = std::move(bytes)] { return arrival->file().write(bytes); };
    co_return co_await run_blocking(std::move(write));
}

// Reads the body into the arrival's file: the disk takes one batch while the
// next one arrives, and the sender is read no faster than that.
Task<std::optional<Stopped>> receive_body(std::shared_ptr<http::BodyStream> body, std::shared_ptr<Arrival> arrival) {
    auto received = std::make_shared<std::uint64_t>(0);
    Batch batch = co_await read_batch(body, received);
    while (!batch.stopped && !batch.ended) {
        auto write = write_batch(arrival, std::move(batch.bytes));
        auto next = read_batch(body, received);
        auto [written, following] = co_await (std::move(write) && std::move(next));
        if (!written) co_return Stopped{400, fmt::format("Couldn't save: {}", written.error())};
        batch = std::move(following);
    }
    if (batch.stopped) co_return batch.stopped;
    auto last = write_batch(arrival, std::move(batch.bytes));
    auto written = co_await std::move(last);
    if (!written) co_return Stopped{400, fmt::format("Couldn't save: {}", written.error())};
    auto finish = [arrival] { return arrival->file().finish(); };
    auto finished = co_await run_blocking(std::move(finish));
    if (!finished) co_return Stopped{400, finished.error()};
    co_return std::nullopt;
}

// Room for an announced length: the free space of the Inbox's disk.
std::optional<Stopped> check_room(const fs::path& inbox, std::optional<std::uint64_t> length) {
    if (!length) return std::nullopt;
    if (*length > k_inbox_stream_limit)
        return Stopped{413, fmt::format("That file is too big to receive: {} GB at most.", k_inbox_stream_limit >> 30)};
    std::error_code ec;
    auto space = fs::space(inbox, ec);
    if (ec || space.available >= *length + k_inbox_space_reserve) return std::nullopt;
    return Stopped{507, fmt::format("There isn't room for that file on this PC: it needs {} MB, {} MB are free.",
                                    (*length + 1'048'575) / 1'048'576, space.available / 1'048'576)};
}

// Prints a received file where the route asked for it; the answer when it failed.
Task<std::optional<http::Response>> print_received(std::shared_ptr<AppState> state, fs::path path) {
    auto print = [path] { return print_here(path); };
    auto printed = co_await run_blocking(std::move(print));
    if (printed) co_return std::nullopt;
    co_return error_response(*state, 400, print_failed_text(path, printed.error()));
}

// A PC this PC asked to link holds its code before the person there has
// said yes: until its welcome has come, that code opens the welcome only.
Task<std::optional<http::Response>> refuse_unfinished_link(std::shared_ptr<AppState> state, http::Caller kind,
                                                           http::Headers headers) {
    if (kind != http::Caller::linked_pc) co_return std::nullopt;
    auto look = [state, headers = std::move(headers)] {
        return link_code_holder(*state, parse_bearer(headers).code);
    };
    auto holder = co_await run_blocking(std::move(look));
    if (holder && holder->linked) co_return std::nullopt;
    co_return error_response(*state, 401, "Inbox: that PC hasn't finished linking with this one.");
}

}  // namespace

Task<http::Reply> post_inbox(std::shared_ptr<AppState> state, http::Request request) {
    if (auto refused = co_await refuse_unfinished_link(state, request.caller.kind, request.headers))
        co_return std::move(*refused);
    const json& body = request.json;
    auto text_of = [&body](const char* key) {
        auto it = body.is_object() ? body.find(key) : body.end();
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto print_it = body.is_object() && body.contains("print") && body["print"] == true;
    auto bytes = base64_decode(trim(text_of("data")));
    if (!bytes) co_return error_response(*state, 400, "The file came through damaged.");
    std::string name = clean_file_name(text_of("name"));
    if (name.empty()) co_return error_response(*state, 400, "The file has no name.");
    fs::path inbox = inbox_dir();
    auto save = [inbox, name, bytes = std::move(*bytes), ms = state->clock->now_ms()]() -> std::pair<Result<void>, InboxSave> {
        auto made = make_folder(inbox);
        if (!made) return {made, {}};
        return {Result<void>(), save_new_in_inbox(inbox, name, bytes, ms)};
    };
    auto [made, saved] = co_await run_blocking(std::move(save));
    if (!made)
        co_return error_response(*state, 400, fmt::format("Couldn't make {}: {}", shown_path(inbox), made.error()));
    if (!saved.done)
        co_return error_response(*state, 400,
                                 fmt::format("Couldn't save {}: {}", shown_path(saved.path), saved.done.error()));
    state->log().add("in", fmt::format("Received {} from another PC", shown_path(saved.path)));
    if (print_it) {
        if (auto failed = co_await print_received(state, saved.path)) co_return std::move(*failed);
        state->log().info(fmt::format("Sent {} to the printer", shown_path(saved.path)));
    }
    co_return saved_answer(saved.path);
}

Task<http::Reply> post_inbox_stream(std::shared_ptr<AppState> state, http::Request request) {
    if (auto refused = co_await refuse_unfinished_link(state, request.caller.kind, request.headers))
        co_return std::move(*refused);
    bool print_it = query_text(request, "print") == "true";
    // Checked before a byte of the body is read: a nameless file would only
    // be received to be thrown away.
    std::string name = clean_file_name(query_text(request, "name"));
    if (name.empty()) co_return error_response(*state, 400, "The file has no name.");
    fs::path inbox = inbox_dir();
    auto length = request.body_stream->length();
    auto start = [inbox, length, ms = state->clock->now_ms()]() -> std::pair<std::optional<Stopped>, ArrivalStart> {
        auto made = make_folder(arriving_dir(inbox));
        if (!made) return {Stopped{400, fmt::format("Couldn't make {}: {}", shown_path(inbox), made.error())}, {}};
        if (auto no_room = check_room(inbox, length)) return {no_room, {}};
        auto started = start_arrival(inbox, ms);
        if (!started.arrival) return {Stopped{400, fmt::format("Couldn't save: {}", started.error)}, {}};
        return {std::nullopt, std::move(started)};
    };
    auto [refusal, started] = co_await run_blocking(std::move(start));
    if (refusal) co_return error_response(*state, refusal->status, refusal->text);
    auto arrival = std::move(started.arrival);
    if (auto stopped = co_await receive_body(request.body_stream, arrival))
        co_return error_response(*state, stopped->status, stopped->text);
    auto move_in = [arrival, inbox, name, ms = state->clock->now_ms()] {
        auto moved = move_into_inbox(arrival->path(), inbox, name, ms);
        if (moved.done) arrival->keep();
        return moved;
    };
    InboxSave saved = co_await run_blocking(std::move(move_in));
    if (!saved.done)
        co_return error_response(*state, 400,
                                 fmt::format("Couldn't save {}: {}", shown_path(saved.path), saved.done.error()));
    state->log().add("in", fmt::format("Received {} from another PC", shown_path(saved.path)));
    if (print_it) {
        if (auto failed = co_await print_received(state, saved.path)) co_return std::move(*failed);
    }
    co_return saved_answer(saved.path);
}

}  // namespace orvel
