#pragma once
// A Claude Code transcript as the phone shows it: what the person wrote, what
// Claude answered, its thinking, and one step line per tool use and result,
// with each message's pictures and the tokens in Claude's context.
//
// A running chat is read again and again while Claude Code appends to it, so
// reading is incremental: the cache keeps, per transcript, the messages built
// so far and how many bytes were consumed, and a later read parses only the
// complete lines appended since.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "platform/plain_file.hpp"
#include "history/pictures.hpp"

namespace orvel {

struct TranscriptLine;
struct TranscriptLineView;

struct HistoryMessage {
    std::string role;  // "user", "assistant", "thinking" or "step"
    std::string text;  // a step's lines joined by line feeds
    std::vector<std::string> images;   // phone photo names and "pc:" names
    std::vector<std::string> details;  // one per step line
    std::vector<std::string> sizes;    // one per step line: "+{} -{}" or empty
    std::string at;                    // the line's "timestamp" as written
    std::string model;                 // an assistant record's model
    std::uint64_t context = 0;         // tokens in Claude's context; 0 when unknown

    bool operator==(const HistoryMessage&) const = default;
};

// The messages of a transcript at one moment. Reading a running chat again
// must cost little however long it is, so earlier messages are shared in
// sealed blocks with the cache instead of being copied for every read.
class HistoryMessages {
public:
    using Block = std::vector<HistoryMessage>;

    HistoryMessages() = default;
    HistoryMessages(std::vector<std::shared_ptr<const Block>> sealed, Block open);
    explicit HistoryMessages(Block all) : HistoryMessages({}, std::move(all)) {}

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const HistoryMessage& operator[](std::size_t index) const;
    const HistoryMessage& back() const { return (*this)[m_size - 1]; }
    Block to_vector() const;

    class Iterator {
    public:
        using difference_type = std::ptrdiff_t;
        using value_type = HistoryMessage;
        Iterator() = default;
        Iterator(const HistoryMessages* owner, std::size_t index) : m_owner(owner), m_index(index) {}
        const HistoryMessage& operator*() const { return (*m_owner)[m_index]; }
        const HistoryMessage* operator->() const { return &(*m_owner)[m_index]; }
        Iterator& operator++() { ++m_index; return *this; }
        Iterator operator++(int) { Iterator was = *this; ++m_index; return was; }
        bool operator==(const Iterator& other) const { return m_index == other.m_index; }

    private:
        const HistoryMessages* m_owner = nullptr;
        std::size_t m_index = 0;
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, m_size}; }

private:
    std::vector<std::shared_ptr<const Block>> m_sealed;
    std::vector<std::size_t> m_starts;  // index of each sealed block's first message
    Block m_open;
    std::size_t m_size = 0;
};

// The phone photos named on the last "Attached: " line of a text.
std::vector<std::string> attached_photo_names(std::string_view text);

// The "pc:" names of the pictures a content mentions.
std::vector<std::string> content_picture_names(const nlohmann::json& content, std::string_view cwd, bool wide,
                                               const FileTest& exists = is_existing_file);

// The messages of one transcript as its lines arrive, oldest first.
class TranscriptBuilder {
public:
    explicit TranscriptBuilder(FileTest exists = is_existing_file, std::size_t whole_bytes = k_whole_bytes)
        : m_exists(std::move(exists)), m_whole_bytes(whole_bytes) {}

    void add_line(const TranscriptLine& line);
    void add_line(const TranscriptLineView& line);
    // How later lines test picture paths.
    void set_file_test(FileTest exists) { m_exists = std::move(exists); }

    // Sealed blocks hold this many messages; only the last message changes.
    static constexpr std::size_t k_block_messages = 256;

    std::size_t size() const { return m_sealed_count + m_open.size(); }
    // Pictures of tool results and Claude's lines waiting for its next answer.
    const std::vector<std::string>& pending() const { return m_pending; }
    // The messages with the waiting pictures on a last answer (they stay
    // waiting here).
    HistoryMessages answer() const;
    // Bytes the messages take, roughly: their texts and lists.
    std::size_t held_bytes() const;

    // Past this many bytes of sealed messages (`whole_bytes`), the oldest sealed blocks are
    // thinned: their texts keep their first `k_thin_text_chars` characters
    // and each step detail its first `k_thin_detail_chars`, each cut marked
    // with "…". What a long chat holds then grows by a tenth or so of what it
    // reads, and recent messages stay whole.
    static constexpr std::size_t k_whole_bytes = 64 * 1024 * 1024;
    static constexpr std::size_t k_thin_text_chars = 2000;
    static constexpr std::size_t k_thin_detail_chars = 500;
    // Blocks thinned so far, oldest first.
    std::size_t thinned_blocks() const { return m_thinned; }

private:
    struct Item;
    std::vector<std::string> user_pictures(const TranscriptLineView& line);
    std::vector<Item> items_of(const TranscriptLineView& line) const;
    void merge(const TranscriptLineView& line, Item item, const std::vector<std::string>& pictures);

    FileTest m_exists;
    std::size_t m_whole_bytes;
    HistoryMessage* last() { return m_open.empty() ? nullptr : &m_open.back(); }
    void append(HistoryMessage message);

    void thin_old_blocks();

    std::vector<std::shared_ptr<const HistoryMessages::Block>> m_sealed;
    std::vector<std::size_t> m_block_bytes;  // held_bytes of each sealed block
    std::size_t m_sealed_bytes = 0;
    std::size_t m_thinned = 0;
    std::size_t m_sealed_count = 0;
    std::vector<HistoryMessage> m_open;
    std::vector<std::string> m_pending;
};

// The bounds of a transcript cache (see below); tests make them small.
struct TranscriptLimits {
    std::size_t held = 192 * 1024 * 1024;  // messages of every transcript held
    std::size_t line = 64 * 1024 * 1024;   // one line
    std::size_t whole = TranscriptBuilder::k_whole_bytes;  // messages of one transcript kept whole
};

// Transcripts read so far, for the life of the program. Holds at most six,
// and their messages at most `k_held_limit` bytes together: past that, the
// transcripts read longest ago go first (the one just read always stays).
// Reads are serialised, since a read changes its transcript's entry.
class TranscriptCache {
public:
    static constexpr std::size_t k_max_transcripts = 6;
    static constexpr std::size_t k_held_limit = TranscriptLimits{}.held;
    // Bytes read at once, at most: small enough that a chunk is still in the
    // processor's cache when its lines are split and parsed.
    static constexpr std::size_t k_chunk_bytes = 1'048'576;
    // A line of this many bytes or more is no message anyone reads on a
    // phone: it is passed over once, unparsed and never held whole, and
    // never read again.
    static constexpr std::size_t k_line_limit = TranscriptLimits{}.line;
    // A held transcript is read on from where it was left only while its
    // path leads to the same file (device and inode) whose first bytes, this
    // many at most, are as they were: any other file at the path (replaced,
    // or written anew in place, longer or not) is read from its start.
    static constexpr std::size_t k_head_bytes = 1024;

    using Limits = TranscriptLimits;

    explicit TranscriptCache(FileTest exists = is_existing_file, Limits limits = Limits())
        : m_exists(std::move(exists)), m_limits(limits) {}
    TranscriptCache(const TranscriptCache&) = delete;
    TranscriptCache& operator=(const TranscriptCache&) = delete;

    // Whether a transcript read is kept for the next read. `if_held` keeps
    // it only when it was held already: a reader that goes over every
    // transcript now and then (the text copies) must not push out the ones
    // the phone has open.
    enum class Keep { always, if_held };

    // Every message of the transcript, oldest first, or the file system's text.
    // Blocking: run it on the blocking pool.
    Result<HistoryMessages> read(const std::filesystem::path& path, Keep keep = Keep::always);

    // The transcripts held now, and how far each was consumed.
    std::map<std::filesystem::path, std::uint64_t> offsets() const;
    // Bytes the held messages take, roughly: their texts and lists.
    std::size_t held_bytes() const;

private:
    struct Entry {
        TranscriptBuilder builder;
        // Just after a line feed, or inside a line too long to read when
        // `skipping`: the rest of that line is passed over too.
        std::uint64_t offset = 0;
        bool skipping = false;
        std::uint64_t used = 0;  // when it was read last, in reads of this cache
        platform::FileIdentity identity;  // of the file read
        std::string head;                 // its first bytes, `k_head_bytes` at most
    };
    struct Entries {
        std::map<std::filesystem::path, Entry> held;
        std::uint64_t reads = 0;
    };
    Result<void> read_on(platform::FileReader& file, std::uint64_t size, Entry& entry) const;
    void keep_within_limit(Entries& entries, const std::filesystem::path& kept) const;

    FileTest m_exists;
    Limits m_limits;
    Guarded<Entries> m_entries;
};


// `cache.read(path, keep)`: the reader's name where it is used.
Result<HistoryMessages> read_transcript(TranscriptCache& cache, const std::filesystem::path& path,
                                        TranscriptCache::Keep keep = TranscriptCache::Keep::always);

}  // namespace orvel
