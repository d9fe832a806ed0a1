#include "history/claude_routes.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "api/guard.hpp"
#include "app/orvel_folders.hpp"
#include "app/activity_log.hpp"
#include "app/settings_store.hpp"
#include "core/files.hpp"
#include "core/mime.hpp"
#include "core/text.hpp"
#include "desktop/job.hpp"
#include "history/claude_sessions.hpp"
#include "history/history_answer.hpp"
#include "history/pictures.hpp"
#include "history/transcript_routes.hpp"
#include "platform/plain_file.hpp"

namespace orvel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One read of a picture on its way to the phone.
constexpr std::size_t k_picture_piece = 128 * 1024;
// Names the phone learns from a history answer: "pc:", 12 digits, ":" and a
// file name.
constexpr std::size_t k_pc_name_min = 3;
constexpr std::size_t k_pc_name_max = 199;


// The content parts of a transcript line: a prompt Claude Code queued for the
// person, else the message's content.
const json* line_parts(const json& line) {
    auto attachment = line.find("attachment");
    if (attachment != line.end() && attachment->is_object() &&
        attachment->value("type", json()) == json("queued_command")) {
        auto prompt = attachment->find("prompt");
        return prompt == attachment->end() ? nullptr : &*prompt;
    }
    auto message = line.find("message");
    if (message == line.end() || !message->is_object()) return nullptr;
    auto content = message->find("content");
    return content == message->end() ? nullptr : &*content;
}

// The picture references of one line, computed as when the transcript was
// read for the history answer, so the names match.
std::vector<std::string> line_picture_refs(const json& line) {
    auto cwd = line.find("cwd");
    std::string folder = cwd != line.end() && cwd->is_string() ? cwd->get<std::string>() : std::string();
    bool assistant = line.value("type", json()) == json("assistant");
    std::vector<std::string> refs = picture_refs_in_text(line, folder, assistant);
    const json* parts = line_parts(line);
    if (parts && parts->is_array())
        for (const auto& part : *parts)
            if (part.is_object() && part.value("type", json()) == json("image"))
                if (auto pasted = pasted_picture_name(part)) refs.push_back(std::move(*pasted));
    return refs;
}

// A picture file opened for the phone. Only regular files are served (a
// link is followed only to one): a folder, a device or a pipe named in a
// transcript is no picture.
Result<std::shared_ptr<platform::FileReader>> open_picture(const fs::path& path) {
    auto opened = platform::open_plain_file(path, platform::LastLink::follow);
    if (!opened) return fail(opened.error());
    return std::shared_ptr<platform::FileReader>(std::move(opened->reader));
}

// Sends the picture piece by piece, so a large one is never held whole.
Task<void> send_picture(std::shared_ptr<platform::FileReader> reader, std::shared_ptr<http::StreamSink> sink) {
    while (true) {
        auto read_piece = [reader] { return reader->read_some(k_picture_piece); };
        Result<std::string> piece = co_await run_blocking(std::move(read_piece));
        // Cut rather than ended: the phone must not take part of a picture for all of it.
        if (!piece) throw http::StreamCut("read failed");
        if (piece->empty()) co_return;
        bool written = co_await sink->write(std::move(*piece));
        if (!written) co_return;
    }
}

http::Reply picture_answer(std::shared_ptr<platform::FileReader> reader, std::string content_type) {
    http::Streamed answer;
    answer.headers.set("content-type", std::move(content_type));
    answer.producer = [reader = std::move(reader)](std::shared_ptr<http::StreamSink> sink) {
        return send_picture(reader, std::move(sink));
    };
    return answer;
}

struct OpenedPicture {
    fs::path file;
    std::shared_ptr<platform::FileReader> reader;
};

Result<OpenedPicture> open_chat_picture(const std::string& chat, const std::string& name, const std::string& account) {
    auto file = chat_picture_file(chat, name, account);
    if (!file) return fail(file.error());
    auto reader = open_picture(*file);
    if (!reader) return fail(reader.error());
    return OpenedPicture{std::move(*file), std::move(*reader)};
}

Task<http::Reply> pc_picture(HistoryDeps deps, std::string chat, std::string name) {
    auto open = [chat, name, account = deps.settings->saved_claude_account()] {
        return open_chat_picture(chat, name, account);
    };
    auto opened = co_await run_job(std::move(open));
    if (!opened) co_return error_response(*deps.log, 404, opened.error());
    if (!*opened) co_return error_response(*deps.log, 404, opened->error());
    std::string type = mime_for_extension(decode_lossy((*opened)->file.filename().string()));
    co_return picture_answer(std::move((*opened)->reader), std::move(type));
}

Task<http::Reply> phone_photo(HistoryDeps deps, std::string name) {
    auto file = attachments_dir(deps.settings->snapshot().claude_reply_dir) / name;
    auto open = [file] { return open_picture(file); };
    auto opened = co_await run_job(std::move(open));
    if (!opened || !*opened) co_return error_response(*deps.log, 404, "That picture isn't on the PC any more.");
    co_return picture_answer(std::move(**opened), "image/jpeg");
}

}  // namespace

Result<fs::path> chat_picture_file(std::string_view chat, std::string_view name, std::string_view account) {
    auto transcript = transcript_for_title(chat, account);
    if (!transcript) return fail(transcript.error());
    auto opened = platform::open_plain_file(*transcript, platform::LastLink::follow);
    if (!opened) return fail(opened.error());
    std::optional<Result<fs::path>> found;
    // Lines are taken as the transcript reader takes them: one too long for
    // it was never in a history answer, so it names no picture.
    auto read = platform::for_each_line(*opened->reader, TranscriptCache::k_line_limit, [&](std::string_view text) {
        // Read as the transcript reader reads it: invalid UTF-8 replaced.
        auto line = http::parse_json_text(decode_lossy(text));
        if (!line || !line->is_object()) return true;
        for (const auto& ref : line_picture_refs(*line)) {
            if (pc_picture_name(ref) != name) continue;
            if (!ref.starts_with("inline/")) {
                found = fs::path(ref);
            } else if (auto written = write_pasted_picture(*line, ref)) {
                found = *written;
            } else {
                found = fail("couldn't read that picture");
            }
            return false;
        }
        return true;
    });
    if (found) return *found;
    if (!read) return fail(read.error());
    return fail("that picture isn't in this chat");
}

Task<http::Reply> get_claude_history(HistoryDeps deps, http::Request request) {
    auto read = [transcripts = deps.transcripts, id = query_text(request, "id"), title = query_text(request, "title"),
                 after = history_count(query_text(request, "after")), steps = query_text(request, "steps") != "0",
                 account = deps.settings->saved_claude_account()] {
        return claude_history(*transcripts, id, title, after, steps, account);
    };
    auto history = co_await run_job(std::move(read));
    if (!history) co_return error_response(*deps.log, 404, history.error());
    if (!*history) co_return error_response(*deps.log, 404, history->error());
    co_return http::json_response(200, **history);
}

Task<http::Reply> get_claude_picture(HistoryDeps deps, http::Request request) {
    std::string name = query_text(request, "name");
    if (name.size() >= k_pc_name_min && name.size() <= k_pc_name_max && name.starts_with("pc:")) {
        std::string chat = query_text(request, "chat");
        co_return co_await pc_picture(deps, std::move(chat), std::move(name));
    }
    if (is_phone_photo_name(name)) co_return co_await phone_photo(deps, std::move(name));
    co_return error_response(*deps.log, 400, "Not an Orvel picture.");
}

}  // namespace orvel
