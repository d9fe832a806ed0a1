#include "links/inbox.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "api/guard.hpp"
#include "app/link_codes.hpp"
#include "app/activity_log.hpp"
#include "app/link_codes.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "links/files_rules.hpp"
#include "platform/atomic_file.hpp"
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

// Why a file didn't arrive whole, with what the sender is told.
struct Stopped {
    int status;
    std::string text;
};

http::Response saved_answer(const fs::path& path) {
    return http::json_response(200, json{{"ok", true}, {"saved", shown_path(path)}});
}

// After a successful save the file stays whatever printing says, and the
// sender must learn that, or it would send the file again.
std::string print_failed_text(const fs::path& path, const std::string& why) {
    return fmt::format("Saved {} in the inbox, but it wasn't printed: {}", shown_path(path), why);
}

// The answer to a sender whose file was saved and not printed. Older senders
// show the message; newer ones read `saved` and `print_error` and say both.
http::Response print_failed_answer(ActivityLog& log, const fs::path& path, const std::string& why) {
    http::Response answer = error_response(log, 400, print_failed_text(path, why));
    auto body = nlohmann::ordered_json::parse(answer.body);
    body["print_error"] = decode_lossy(why);
    body["saved"] = shown_path(path);
    answer.body = body.dump();
    return answer;
}

// Makes the Inbox's ".arriving" folder and what leads to it. The Inbox is
// the user's alone: what other PCs and phones send lands there unasked, and
// no other account of this PC has any business reading it. The Documents
// folders on the way are the person's, made as theirs are; the files
// received keep the person's usual rights, so one moved out of the Inbox is
// a document like the others.
Result<void> make_arriving_folder(const fs::path& arriving) {
    fs::path documents = arriving.parent_path().parent_path();
    if (auto made = platform::make_folders(documents, platform::FileKind::document); !made) return made;
    return platform::make_folders(arriving, platform::FileKind::own);
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::string mb_up(std::uint64_t bytes) { return std::to_string(bytes / 1'048'576 + (bytes % 1'048'576 != 0)); }

// Whether a file of `size` bytes leaves the disk its reserve, where `free`
// bytes are free for it; the refusal when not.
std::optional<Stopped> refuse_without_room(std::uint64_t size, std::uint64_t free) {
    std::uint64_t needed = inbox_room_needed(size);
    if (free >= needed) return std::nullopt;
    return Stopped{507, fmt::format("There isn't room for that file on this PC: it needs {} MB, {} MB are free.",
                                    mb_up(needed), free / 1'048'576)};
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
    for (std::size_t i = 0; i < name.size();) {
        std::size_t start = i;
        char32_t c = next_char(name, i);
        if (is_name_control(c)) continue;
        // Bytes that are no UTF-8 stay as they came: they are the sender's name.
        kept.append(name.substr(start, i - start));
    }
    std::string trimmed = trim(kept);
    trimmed.erase(0, trimmed.find_first_not_of('.'));
    return trimmed;
}

fs::path inbox_candidate(const fs::path& folder, const std::string& name, std::int64_t ms, int attempt) {
    std::string prefix;
    if (attempt == 1) prefix = fmt::format("{}-", ms);
    else if (attempt > 1) prefix = fmt::format("{}-{}-", ms, attempt);
    return folder / (prefix + fit_name(name, platform::k_longest_name - prefix.size()));
}

InboxSave save_new_in_inbox(const fs::path& inbox, const std::string& name, std::string_view bytes,
                            std::int64_t ms) {
    // Written whole in ".arriving" first, as a streamed file is: a full disk
    // leaves no cut file in the Inbox.
    InboxSave out{inbox_candidate(inbox, name, ms, 0), {}};
    if (auto made = make_arriving_folder(arriving_dir(inbox)); !made) {
        out.done = fail(made.error());
        return out;
    }
    auto file = platform::create_temporary_file(arriving_dir(inbox));
    if (!file) {
        out.done = fail(file.error());
        return out;
    }
    if (auto written = (*file)->write(bytes); !written) {
        out.done = fail(written.error());
        return out;
    }
    return move_into_inbox(**file, inbox, name, ms);
}

InboxSave move_into_inbox(platform::TemporaryFile& file, const fs::path& inbox, const std::string& name,
                          std::int64_t ms) {
    InboxSave out;
    for (int attempt = 0; attempt < k_name_attempts; ++attempt) {
        out.path = inbox_candidate(inbox, name, ms, attempt);
        platform::NewFileOutcome placed = file.move_to(out.path);
        if (placed.state == platform::NewFileState::taken) continue;
        if (placed.state == platform::NewFileState::failed) out.done = fail(placed.error);
        return out;
    }
    out.done = fail("every name for it is taken");
    return out;
}

std::uint64_t inbox_room_needed(std::uint64_t size) {
    return size + std::clamp(size, k_inbox_least_reserve, k_inbox_space_reserve);
}

std::optional<std::uint64_t> disk_free_space(const fs::path& folder) {
    std::error_code ec;
    auto space = fs::space(folder, ec);
    if (ec) return std::nullopt;
    return space.available;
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

using Arrival = platform::TemporaryFile;

// The room a streamed file's disk has, looked at before each write: a body
// without an announced length is held to the reserve as it arrives.
struct Room {
    fs::path inbox;
    FreeSpace free_space;
    std::uint64_t written = 0;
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

Task<std::optional<Stopped>> write_batch(std::shared_ptr<Arrival> arrival, std::shared_ptr<Room> room,
                                         std::string bytes) {
    auto write = [arrival, room, bytes = std::move(bytes)]() -> std::optional<Stopped> {
        if (bytes.empty()) return std::nullopt;
        std::uint64_t size = room->written + bytes.size();
        // What the file took so far counts as room it had.
        if (auto free = room->free_space(room->inbox))
            if (auto refused = refuse_without_room(size, *free + room->written)) return refused;
        auto written = arrival->write(bytes);
        if (!written) return Stopped{400, fmt::format("Couldn't save: {}", written.error())};
        room->written = size;
        return std::nullopt;
    };
    co_return co_await run_blocking(std::move(write));
}

// Reads the body into the arrival's file: the disk takes one batch while the
// next one arrives, and the sender is read no faster than that.
Task<std::optional<Stopped>> receive_body(std::shared_ptr<http::BodyStream> body, std::shared_ptr<Arrival> arrival,
                                          std::shared_ptr<Room> room) {
    auto received = std::make_shared<std::uint64_t>(0);
    Batch batch = co_await read_batch(body, received);
    while (!batch.stopped && !batch.ended) {
        auto write = write_batch(arrival, room, std::move(batch.bytes));
        auto next = read_batch(body, received);
        auto [refused, following] = co_await (std::move(write) && std::move(next));
        if (refused) co_return refused;
        batch = std::move(following);
    }
    if (batch.stopped) co_return batch.stopped;
    auto last = write_batch(arrival, room, std::move(batch.bytes));
    co_return co_await std::move(last);
}

// Room for an announced length: the free space of the Inbox's disk.
std::optional<Stopped> check_room(const Room& room, std::optional<std::uint64_t> length) {
    if (!length) return std::nullopt;
    if (*length > k_inbox_stream_limit)
        return Stopped{413, fmt::format("That file is too big to receive: {} GB at most.", k_inbox_stream_limit >> 30)};
    auto free = room.free_space(room.inbox);
    if (!free) return std::nullopt;
    return refuse_without_room(*length, *free);
}

// Prints a received file where the route asked for it; the answer when it failed.
Task<std::optional<http::Response>> print_received(std::shared_ptr<ActivityLog> log, fs::path path) {
    auto print = [path] { return print_here(path); };
    auto printed = co_await run_blocking(std::move(print));
    if (printed) co_return std::nullopt;
    co_return print_failed_answer(*log, path, printed.error());
}

// A PC this PC asked to link holds its code before the person there has
// said yes: until its welcome has come, that code opens the welcome only.
Task<std::optional<http::Response>> refuse_unfinished_link(std::shared_ptr<LinkCodesStore> link_codes,
                                                           std::shared_ptr<ActivityLog> log, http::Caller kind,
                                                           http::Headers headers) {
    if (kind != http::Caller::linked_pc) co_return std::nullopt;
    auto look = [link_codes, headers = std::move(headers)] { return link_codes->holder(parse_bearer(headers).code); };
    auto holder = co_await run_blocking(std::move(look));
    if (holder && holder->linked) co_return std::nullopt;
    co_return error_response(*log, 401, "Inbox: that PC hasn't finished linking with this one.");
}

}  // namespace

Task<http::Reply> post_inbox(LinksDeps deps, http::Request request) {
    if (auto refused = co_await refuse_unfinished_link(deps.link_codes, deps.log, request.caller.kind, request.headers))
        co_return std::move(*refused);
    const json& body = request.json;
    auto text_of = [&body](const char* key) {
        auto it = body.is_object() ? body.find(key) : body.end();
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto print_it = body.is_object() && body.contains("print") && body["print"] == true;
    auto bytes = base64_decode(trim(text_of("data")));
    if (!bytes) co_return error_response(*deps.log, 400, "The file came through damaged.");
    std::string name = clean_file_name(text_of("name"));
    if (name.empty()) co_return error_response(*deps.log, 400, "The file has no name.");
    fs::path inbox = inbox_dir();
    auto save = [inbox, name, bytes = std::move(*bytes),
                 ms = deps.clock->now_ms()]() -> std::pair<Result<void>, InboxSave> {
        auto made = make_arriving_folder(arriving_dir(inbox));
        if (!made) return {made, {}};
        return {Result<void>(), save_new_in_inbox(inbox, name, bytes, ms)};
    };
    auto [made, saved] = co_await run_blocking(std::move(save));
    if (!made)
        co_return error_response(*deps.log, 400, fmt::format("Couldn't make {}: {}", shown_path(inbox), made.error()));
    if (!saved.done)
        co_return error_response(*deps.log, 400,
                                 fmt::format("Couldn't save {}: {}", shown_path(saved.path), saved.done.error()));
    deps.log->add("in", fmt::format("Received {} from another PC", shown_path(saved.path)));
    if (print_it) {
        if (auto failed = co_await print_received(deps.log, saved.path)) co_return std::move(*failed);
        deps.log->info(fmt::format("Sent {} to the printer", shown_path(saved.path)));
    }
    co_return saved_answer(saved.path);
}

Task<http::Reply> post_inbox_stream(LinksDeps deps, http::Request request) {
    return receive_inbox_stream(std::move(deps), std::move(request), disk_free_space);
}

Task<http::Reply> receive_inbox_stream(LinksDeps deps, http::Request request, FreeSpace free_space) {
    if (auto refused = co_await refuse_unfinished_link(deps.link_codes, deps.log, request.caller.kind, request.headers))
        co_return std::move(*refused);
    bool print_it = query_text(request, "print") == "true";
    // Checked before a byte of the body is read: a nameless file would only
    // be received to be thrown away.
    std::string name = clean_file_name(query_text(request, "name"));
    if (name.empty()) co_return error_response(*deps.log, 400, "The file has no name.");
    fs::path inbox = inbox_dir();
    auto length = request.body_stream->length();
    auto room = std::make_shared<Room>(Room{inbox, std::move(free_space), 0});
    auto start = [room, length]() -> std::pair<std::optional<Stopped>, std::shared_ptr<Arrival>> {
        auto made = make_arriving_folder(arriving_dir(room->inbox));
        if (!made)
            return {Stopped{400, fmt::format("Couldn't make {}: {}", shown_path(room->inbox), made.error())}, nullptr};
        if (auto no_room = check_room(*room, length)) return {no_room, nullptr};
        auto started = platform::create_temporary_file(arriving_dir(room->inbox));
        if (!started) return {Stopped{400, fmt::format("Couldn't save: {}", started.error())}, nullptr};
        return {std::nullopt, std::shared_ptr<Arrival>(std::move(*started))};
    };
    auto [refusal, started] = co_await run_blocking(std::move(start));
    if (refusal) co_return error_response(*deps.log, refusal->status, refusal->text);
    std::shared_ptr<Arrival> arrival = std::move(started);
    if (auto stopped = co_await receive_body(request.body_stream, arrival, room))
        co_return error_response(*deps.log, stopped->status, stopped->text);
    auto move_in = [arrival, inbox, name, ms = deps.clock->now_ms()] {
        return move_into_inbox(*arrival, inbox, name, ms);
    };
    InboxSave saved = co_await run_blocking(std::move(move_in));
    if (!saved.done)
        co_return error_response(*deps.log, 400,
                                 fmt::format("Couldn't save {}: {}", shown_path(saved.path), saved.done.error()));
    deps.log->add("in", fmt::format("Received {} from another PC", shown_path(saved.path)));
    if (print_it) {
        if (auto failed = co_await print_received(deps.log, saved.path)) co_return std::move(*failed);
    }
    co_return saved_answer(saved.path);
}

}  // namespace orvel
