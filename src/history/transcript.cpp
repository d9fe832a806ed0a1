#include "history/transcript.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "history/transcript_lines.hpp"
#include "history/transcript_text.hpp"
#include "history/transcript_view.hpp"
#include "platform/plain_file.hpp"

namespace orvel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A tool result's first line longer than this many characters is cut.
constexpr std::size_t k_result_line_chars = 100;

void add_unique(std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// "→ first line" of a tool result, with how many more lines it has.
std::optional<std::string> result_step(std::string_view body) {
    std::string_view first;
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = std::min(body.find('\n', start), body.size());
        std::string_view line = trim_view(body.substr(start, end - start));
        if (!line.empty()) {
            if (lines == 0) first = line;
            ++lines;
        }
        start = end + 1;
    }
    if (lines == 0) return std::nullopt;
    std::string shown(first);
    if (first.size() > 31 && char_count(first) > k_result_line_chars)
        shown = take_chars(first, k_result_line_chars) + "…";
    if (lines > 1) return fmt::format("→ {}  (+{} more)", shown, lines - 1);
    return fmt::format("→ {}", shown);
}

std::size_t bytes_of(const HistoryMessage& m) {
    std::size_t n = sizeof(HistoryMessage) + m.role.capacity() + m.text.capacity() + m.at.capacity() +
                    m.model.capacity();
    for (const auto* list : {&m.images, &m.details, &m.sizes}) {
        n += list->capacity() * sizeof(std::string);
        for (const auto& s : *list) n += s.capacity();
    }
    return n;
}

}  // namespace

HistoryMessages::HistoryMessages(std::vector<std::shared_ptr<const Block>> sealed, Block open)
    : m_sealed(std::move(sealed)), m_open(std::move(open)) {
    for (const auto& block : m_sealed) {
        m_starts.push_back(m_size);
        m_size += block->size();
    }
    m_size += m_open.size();
}

const HistoryMessage& HistoryMessages::operator[](std::size_t index) const {
    std::size_t sealed = m_size - m_open.size();
    if (index >= sealed) return m_open[index - sealed];
    auto block = std::upper_bound(m_starts.begin(), m_starts.end(), index) - m_starts.begin() - 1;
    return (*m_sealed[block])[index - m_starts[block]];
}

HistoryMessages::Block HistoryMessages::to_vector() const { return Block(begin(), end()); }

std::vector<std::string> attached_photo_names(std::string_view text) {
    constexpr std::string_view mark = "\n\nAttached: ";
    std::size_t at = text.rfind(mark);
    if (at == std::string_view::npos) return {};
    std::string_view line = text.substr(at + mark.size());
    line = line.substr(0, line.find('\n'));
    std::vector<std::string> names;
    while (true) {
        std::size_t comma = line.find(", ");
        std::string piece = trim(line.substr(0, comma));
        std::size_t cut = piece.find_last_of("\\/");
        std::string name = cut == std::string::npos ? piece : piece.substr(cut + 1);
        if (is_phone_photo_name(name)) names.push_back(std::move(name));
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 2);
    }
    return names;
}

std::vector<std::string> content_picture_names(JsonView content, std::string_view cwd, bool wide,
                                               const FileTest& exists) {
    std::vector<std::string> names;
    for (const auto& path : picture_refs_in_text(content, cwd, wide, exists)) names.push_back(pc_picture_name(path));
    return names;
}

std::vector<std::string> content_picture_names(const json& content, std::string_view cwd, bool wide,
                                               const FileTest& exists) {
    return content_picture_names(JsonView(content), cwd, wide, exists);
}

// One piece of a line before it joins the messages.
struct TranscriptBuilder::Item {
    std::string text;
    std::string detail;
    std::string role;
    std::string size;
};

std::vector<std::string> TranscriptBuilder::user_pictures(const TranscriptLineView& line) {
    std::vector<std::string> pictures;
    JsonView content = line.content;
    if (auto text = content.text()) pictures = attached_photo_names(*text);
    bool has_tool_result = false;
    content.for_each_element([&](JsonView part) {
        for (auto& name : attached_photo_names(part.text_or_empty_at("text"))) pictures.push_back(std::move(name));
    });
    content.for_each_element([&](JsonView part) {
        std::string_view type = part.text_or_empty_at("type");
        has_tool_result = has_tool_result || type == "tool_result";
        if (type != "image") return;
        if (auto pasted = pasted_picture_name(part)) add_unique(pictures, pc_picture_name(*pasted));
    });
    // Pictures that a tool result shows belong to Claude's next answer.
    auto& into = has_tool_result ? m_pending : pictures;
    for (const auto& name : content_picture_names(content, line.cwd, false, m_exists)) add_unique(into, name);
    return pictures;
}

std::vector<TranscriptBuilder::Item> TranscriptBuilder::items_of(const TranscriptLineView& line) const {
    std::vector<Item> items;
    JsonView content = line.content;
    bool assistant = line.kind == LineKind::assistant;
    std::string role(line.role);
    if (auto text = content.text()) items.push_back({clean_message_text(*text), {}, role, {}});
    content.for_each_element([&](JsonView part) {
        std::string_view type = part.text_or_empty_at("type");
        if (type == "text") {
            items.push_back({clean_message_text(part.text_or_empty_at("text")), {}, role, {}});
        } else if (type == "thinking" && assistant) {
            items.push_back({std::string(trim_view(part.text_or_empty_at("thinking"))), {}, "thinking", {}});
        } else if (type == "tool_use" && (assistant || line.kind == LineKind::sidechain)) {
            items.push_back({step_summary(part), step_detail(part), "step", edit_sizes(part)});
        } else if (type == "tool_result") {
            std::string body = tool_result_text(part.at("content"));
            if (auto step = result_step(body)) items.push_back({std::move(*step), std::move(body), "step", {}});
        }
    });
    if (line.kind == LineKind::sidechain) {
        for (auto& item : items) {
            item.role = "step";
            item.text = indent_lines(item.text);
        }
    }
    return items;
}

void TranscriptBuilder::append(HistoryMessage message) {
    if (m_open.size() == k_block_messages) {
        // The last message is about to change hands: what is before it is final.
        m_sealed_count += m_open.size();
        std::size_t bytes = 0;
        for (const auto& m : m_open) bytes += bytes_of(m);
        m_sealed.push_back(std::make_shared<const HistoryMessages::Block>(std::move(m_open)));
        m_block_bytes.push_back(bytes);
        m_sealed_bytes += bytes;
        m_open = {};
        m_open.reserve(k_block_messages);
        thin_old_blocks();
    }
    m_open.push_back(std::move(message));
}

void TranscriptBuilder::thin_old_blocks() {
    auto cut = [](std::string& text, std::size_t chars) {
        // Bytes first: a text this short can't hold more characters.
        if (text.size() <= chars || char_count(text) <= chars) return;
        text = take_chars(text, chars) + "…";
    };
    // The last sealed block stays whole: the answers page from the end.
    while (m_sealed_bytes > m_whole_bytes && m_thinned + 1 < m_sealed.size()) {
        HistoryMessages::Block thin = *m_sealed[m_thinned];
        std::size_t bytes = 0;
        for (auto& m : thin) {
            cut(m.text, k_thin_text_chars);
            for (auto& detail : m.details) cut(detail, k_thin_detail_chars);
            m.text.shrink_to_fit();
            bytes += bytes_of(m);
        }
        m_sealed_bytes = m_sealed_bytes - m_block_bytes[m_thinned] + bytes;
        m_block_bytes[m_thinned] = bytes;
        m_sealed[m_thinned] = std::make_shared<const HistoryMessages::Block>(std::move(thin));
        ++m_thinned;
    }
}

void TranscriptBuilder::merge(const TranscriptLineView& line, Item item, const std::vector<std::string>& pictures) {
    if (item.text.empty()) return;
    if (item.role == "step") std::replace(item.text.begin(), item.text.end(), '\n', ' ');
    HistoryMessage* previous = last();
    if (previous && previous->role == item.role && item.role == "assistant") {
        previous->text += "\n\n" + item.text;
        if (line.model) previous->model = std::string(*line.model);
        for (const auto& name : m_pending) add_unique(previous->images, name);
        m_pending.clear();
        return;
    }
    if (previous && previous->role == item.role && item.role == "step") {
        previous->text += "\n" + item.text;
        previous->details.push_back(std::move(item.detail));
        previous->sizes.push_back(std::move(item.size));
        return;
    }
    HistoryMessage message;
    message.role = item.role;
    message.text = std::move(item.text);
    if (item.role == "user") message.images = pictures;
    if (item.role == "assistant") {
        message.images = std::move(m_pending);
        m_pending.clear();
        message.model = std::string(line.model.value_or(""));
    }
    if (item.role == "step") {
        message.details.push_back(std::move(item.detail));
        message.sizes.push_back(std::move(item.size));
    }
    message.at = std::string(line.at);
    append(std::move(message));
}

void TranscriptBuilder::add_line(const TranscriptLine& line) { add_line(TranscriptLineView::of(line)); }

void TranscriptBuilder::add_line(const TranscriptLineView& line) {
    std::vector<std::string> pictures = line.kind == LineKind::user
                                            ? user_pictures(line)
                                            : content_picture_names(line.content, line.cwd, true, m_exists);
    // Claude's own pictures go with the answer this line makes or extends.
    if (line.kind == LineKind::assistant)
        for (const auto& name : pictures) add_unique(m_pending, name);
    bool user_text = false;
    for (auto& item : items_of(line)) {
        std::size_t before = size();
        bool user_item = item.role == "user";
        merge(line, std::move(item), pictures);
        user_text = user_text || (user_item && size() > before);
    }
    // A picture sent without words still shows as the person's message.
    if (line.kind == LineKind::user && !user_text && !pictures.empty()) {
        HistoryMessage message;
        message.role = "user";
        message.images = pictures;
        message.at = std::string(line.at);
        append(std::move(message));
    }
    if (line.kind == LineKind::assistant && line.tokens != 0 && size() != 0) m_open.back().context = line.tokens;
}

HistoryMessages TranscriptBuilder::answer() const {
    HistoryMessages::Block open = m_open;
    if (!open.empty() && open.back().role == "assistant")
        for (const auto& name : m_pending) add_unique(open.back().images, name);
    return HistoryMessages(m_sealed, std::move(open));
}

std::size_t TranscriptBuilder::held_bytes() const {
    std::size_t n = m_sealed_bytes;
    for (const auto& m : m_open) n += bytes_of(m);
    for (const auto& name : m_pending) n += sizeof(std::string) + name.capacity();
    return n;
}

Result<void> TranscriptCache::read_on(platform::FileReader& file, std::uint64_t size, Entry& entry) const {
    TranscriptLineParser parser;
    // Each picture path is tested once a read: a running chat names the same
    // files again and again, and a read takes the files as they are when it
    // runs anyway.
    auto tested = std::make_shared<std::unordered_map<std::string, bool>>();
    entry.builder.set_file_test([tested, exists = m_exists](const std::string& path) {
        auto [found, fresh] = tested->try_emplace(path, false);
        if (fresh) found->second = exists(path);
        return found->second;
    });
    // Unfinished input: bytes read but not yet handled, with room after them
    // that the line parser may look into. Sized to what is left to read, so a
    // short append costs a short buffer.
    std::uint64_t left = size - entry.offset;
    // Not zero-filled: every byte the parser reads was read from the file,
    // and the padding after a line is only looked into, never used.
    std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>({left, k_chunk_bytes, m_limits.line}));
    auto input = std::make_unique_for_overwrite<char[]>(capacity + TranscriptLineParser::k_padding);
    std::size_t used = 0;
    while (left > 0) {
        // Reads fill what the unfinished line leaves of the buffer; only a
        // line longer than the whole buffer makes it grow, up to the longest
        // line read. A longer one is passed over from there to its line feed.
        if (used == capacity) {
            if (capacity >= m_limits.line) {
                entry.offset += used;
                entry.skipping = true;
                used = 0;
            } else {
                std::size_t larger_capacity = std::min(capacity * 2, m_limits.line);
                auto larger = std::make_unique_for_overwrite<char[]>(larger_capacity + TranscriptLineParser::k_padding);
                std::copy(input.get(), input.get() + used, larger.get());
                input = std::move(larger);
                capacity = larger_capacity;
            }
        }
        std::size_t room = capacity - used;
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>({left, k_chunk_bytes, room}));
        auto got = file.read_into(input.get() + used, chunk);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        left -= *got;
        std::size_t fresh = used;  // where the new bytes begin
        used += *got;
        std::string_view buffer(input.get(), used);
        std::size_t start = 0;  // the first byte not yet handled
        if (entry.skipping) {
            std::size_t feed = buffer.find('\n', fresh);
            if (feed == std::string_view::npos) {
                entry.offset += used;
                used = 0;
                continue;
            }
            entry.skipping = false;
            start = feed + 1;
            entry.offset += start;
            fresh = start;
        }
        std::size_t last_feed = buffer.rfind('\n');
        if (last_feed != std::string_view::npos && last_feed >= fresh) {
            std::size_t complete = last_feed + 1;
            while (start < complete) {
                std::size_t end = buffer.find('\n', start);
                std::string_view line = buffer.substr(start, end - start);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (auto parsed = parser.parse_view(line)) entry.builder.add_line(*parsed);
                entry.offset += end + 1 - start;
                start = end + 1;
            }
        }
        std::copy(input.get() + start, input.get() + used, input.get());
        used -= start;
    }
    return {};
}

void TranscriptCache::keep_within_limit(Entries& entries, const fs::path& kept) const {
    std::size_t held = 0;
    for (const auto& [path, entry] : entries.held) held += entry.builder.held_bytes();
    while (held > m_limits.held && entries.held.size() > 1) {
        auto oldest = entries.held.end();
        for (auto it = entries.held.begin(); it != entries.held.end(); ++it)
            if (it->first != kept && (oldest == entries.held.end() || it->second.used < oldest->second.used))
                oldest = it;
        held -= oldest->second.builder.held_bytes();
        entries.held.erase(oldest);
    }
}

namespace {

// The first `count` bytes of the file, fewer only when it ends sooner.
Result<std::string> read_head(platform::FileReader& file, std::size_t count) {
    std::string head(count, '\0');
    std::size_t used = 0;
    while (used < count) {
        auto got = file.read_into(head.data() + used, count - used);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        used += *got;
    }
    head.resize(used);
    return head;
}

}  // namespace

Result<HistoryMessages> TranscriptCache::read(const fs::path& path, Keep keep) {
    // Held for the whole read, parsing included: an entry is taken out, read
    // on and put back, and a second read of the same transcript must see it.
    auto entries = m_entries.lock();
    Entry entry{TranscriptBuilder(m_exists, m_limits.whole), 0};
    auto found = entries->held.find(path);
    bool was_held = found != entries->held.end();
    auto file = platform::open_plain_file(path, platform::LastLink::follow);
    // A file that can't be opened leaves the cache as it was.
    if (!file) return fail(file.error());
    std::uint64_t size = file->size;
    auto head = read_head(*file->reader, static_cast<std::size_t>(std::min<std::uint64_t>(size, k_head_bytes)));
    if (!head) return fail(head.error());
    if (was_held) {
        // Read on only in the very file read before, grown or as it was;
        // anything else at the path is read from the start.
        const Entry& held = found->second;
        bool same_file = held.offset <= size && held.identity == file->identity && head->starts_with(held.head);
        if (same_file) entry = std::move(found->second);
        entries->held.erase(found);
    }
    entry.identity = file->identity;
    entry.head = std::move(*head);
    if (entry.offset < size) {
        // The head was read from the first open; the lines are read on from
        // where the entry left off.
        auto reopened = platform::open_plain_file(path, platform::LastLink::follow, entry.offset);
        if (!reopened) return fail(reopened.error());
        if (reopened->identity != entry.identity) return fail("the file was replaced while it was read");
        auto read = read_on(*reopened->reader, size, entry);
        if (!read) return fail(read.error());
    }
    HistoryMessages answer = entry.builder.answer();
    if (keep == Keep::if_held && !was_held) return answer;
    if (entries->held.size() > k_max_transcripts - 1) entries->held.clear();
    entry.used = ++entries->reads;
    entries->held.emplace(path, std::move(entry));
    keep_within_limit(*entries, path);
    return answer;
}

std::map<fs::path, std::uint64_t> TranscriptCache::offsets() const {
    auto entries = m_entries.lock();
    std::map<fs::path, std::uint64_t> out;
    for (const auto& [path, entry] : entries->held) out.emplace(path, entry.offset);
    return out;
}

std::size_t TranscriptCache::held_bytes() const {
    auto entries = m_entries.lock();
    std::size_t n = 0;
    for (const auto& [path, entry] : entries->held) n += entry.builder.held_bytes();
    return n;
}

Result<HistoryMessages> read_transcript(TranscriptCache& cache, const fs::path& path, TranscriptCache::Keep keep) {
    return cache.read(path, keep);
}

}  // namespace orvel
