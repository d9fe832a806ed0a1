// Transcript reader benchmark. Writes a realistic Claude Code transcript
// (user and assistant turns, thinking, tool uses with large results,
// sidechains, pasted pictures and picture paths) of the given size, then
// measures on one core:
//   - a cold read through the transcript cache, in MB/s, five times with a
//     fresh cache each, by the wall clock and by the thread's own CPU time
//     (the machine may be shared: CPU time is what other work disturbs least);
//   - a read after one appended line (the phone polling a running chat);
//   - the memory the cache holds for the transcript, counted and resident;
//   - a plain line-by-line nlohmann parse of the same file, for comparison.
//
//   - the peak resident memory of the whole run, and of a history answer
//     from the second message on;
//   - with --long-line, a transcript of one line of that many megabytes
//     without a line feed, read twice: the time and the peak of each read.
//
//   transcript_bench [megabytes, default 100]
//   transcript_bench --long-line [megabytes, default 300]

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "history/history_answer.hpp"
#include "history/transcript.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so a difference of two readings is a
// valid duration.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Counts CPU time of the calling thread alone, so a start and an end reading must come from the
// same thread. Time spent waiting, or work done on another thread, does not show in the
// difference.
double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Joins whole seconds and nanoseconds: tv_sec 2 with tv_nsec 500,000,000 gives 2.5.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Takes its own copy because it sorts, which leaves the caller's order alone. The list must not be
// empty, since front, back and the middle element are read unchecked. With five figures the median
// is index 2; an even count would give the upper of the two middle ones.
std::string spread(std::vector<double> figures) {
    std::sort(figures.begin(), figures.end());
    return fmt::format("median {:.0f}, min {:.0f}, max {:.0f}", figures[figures.size() / 2], figures.front(),
                       figures.back());
}

// The first two numbers in statm are total size and resident size, both in pages. The first is
// read just to reach the second, which the page size turns into bytes: 1,000 pages of 4,096 bytes
// make 4,096,000.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Source-like text: what Read and Bash results mostly hold.
std::string code_block(std::mt19937& rng, std::size_t bytes) {
    // Quotes, backslashes and multi-byte characters are in here so that the JSON strings need
    // escaping and hold more than ASCII. The empty entry yields a blank line.
    static const char* const lines[] = {
        "    for (std::size_t i = 0; i < items.size(); ++i) total += items[i].weight * scale;",
        "// Keeps the last answer when the server goes away: the phone shows it again.",
        "    if (!result) return tl::unexpected(result.error());",
        "  \"name\": \"orvel\", \"version\": \"0.6.45\", \"private\": true,",
        "src/history/transcript.cpp:212:    entry.offset += complete;",
        "    const auto é = std::string_view{\"ünïcödé text\"};  <tag> `code` (paren) [x] {y}",
        "",
    };
    std::string out;
    // Adds whole lines until the size is reached, so the result may exceed it by part of a line
    // but does not end inside a multi-byte character. That matters because dump() throws on
    // invalid UTF-8.
    while (out.size() < bytes) {
        out += lines[rng() % std::size(lines)];
        out += '\n';
    }
    return out;
}

json line_of(std::string type, json message, int n, bool sidechain = false) {
    // The timestamp turns the turn number into minutes and seconds: n = 3725 gives 10:02:05. It
    // starts over at 10:00:00 after 3,600 turns; lines of one turn share the same time and uuid.
    return {{"type", std::move(type)},
            {"isSidechain", sidechain},
            {"timestamp", fmt::format("2025-01-01T10:{:02}:{:02}.000Z", n / 60 % 60, n % 60)},
            {"cwd", "/home/me/proj"},
            {"sessionId", "bench"},
            {"uuid", fmt::format("u-{}", n)},
            {"message", std::move(message)}};
}

// One turn: the person asks, Claude thinks, uses tools, gets results, answers.
void write_turn(std::ofstream& out, std::mt19937& rng, int n) {
    // dump() without an indent writes line feeds inside strings as \n escapes, so each value takes
    // exactly one line of the file however much text it holds.
    auto put = [&](const json& value) { out << value.dump() << '\n'; };
    json user_content = fmt::format("Please look at the parser in step {} and fix what breaks.", n);
    // Turn 0 counts too, so even a small transcript has a picture. The data is encoded source text
    // labelled as PNG; 60,000 bytes become about 80,000 base64 characters.
    if (n % 25 == 0) {
        std::string data = orvel::base64_encode(code_block(rng, 60'000));
        user_content = json::array({{{"type", "text"}, {"text", "What is wrong in this picture?"}},
                                    {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"},
                                                                     {"data", data}}}}});
    }
    put(line_of("user", {{"role", "user"}, {"content", user_content}}, n));
    // Shared by the main assistant lines of this turn. The cache read count grows with n, so the
    // figures differ from turn to turn.
    json usage = {{"input_tokens", 12}, {"cache_read_input_tokens", 40'000 + n},
                  {"cache_creation_input_tokens", 300}, {"output_tokens", 700}};
    put(line_of("assistant",
                {{"role", "assistant"}, {"model", "claude-bench"}, {"usage", usage},
                 {"content", json::array({{{"type", "thinking"}, {"thinking", code_block(rng, 1'500)}},
                                          {{"type", "text"}, {"text", "I'll read the files first."}}})}},
                n));
    // Three tools in turn: Read (t = 0), Bash (t = 1) and Edit (t = 2). Each writes its tool_use
    // line first and then the tool_result that carries the same id, such as tu7-1 for the Bash
    // call of turn 7.
    for (int t = 0; t < 3; ++t) {
        json input = t == 0   ? json{{"file_path", "/home/me/proj/src/parser.cpp"}}
                     : t == 1 ? json{{"command", "make -j4 && ./tests"}, {"description", "Build and test"}}
                              : json{{"file_path", "/home/me/proj/src/parser.cpp"}, {"old_string", code_block(rng, 400)},
                                     {"new_string", code_block(rng, 500)}};
        const char* name = t == 0 ? "Read" : t == 1 ? "Bash" : "Edit";
        put(line_of("assistant",
                    {{"role", "assistant"}, {"model", "claude-bench"}, {"usage", usage},
                     {"content", json::array({{{"type", "tool_use"}, {"id", fmt::format("tu{}-{}", n, t)},
                                               {"name", name}, {"input", input}}})}},
                    n));
        // The results make up most of the file: at least 40,000 + 12,000 + 12,000 bytes a turn
        // before escaping, so the default 100 MB takes fewer than 1,600 turns.
        std::string result = code_block(rng, t == 0 ? 40'000 : 12'000);
        // Puts a picture path on the last line of the Bash result, after the bulk of the text.
        if (t == 1) result += "wrote /home/me/proj/out/chart.png\n";
        put(line_of("user",
                    {{"role", "user"},
                     {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", fmt::format("tu{}-{}", n, t)},
                                               {"content", result}}})}},
                    n));
    }
    // Every fourth turn adds a short exchange flagged as a sidechain. Its tool id is the same each
    // time, unlike the numbered ids of the main turns, so it pairs a call with its result only
    // within the turn.
    if (n % 4 == 0) {
        put(line_of("user", {{"role", "user"}, {"content", "Search the tests for the old name."}}, n, true));
        put(line_of("assistant",
                    {{"role", "assistant"}, {"model", "claude-small"},
                     {"content", json::array({{{"type", "tool_use"}, {"id", "side"}, {"name", "Grep"},
                                               {"input", {{"pattern", "old_name"}, {"path", "tests"}}}}})}},
                    n, true));
        put(line_of("user",
                    {{"role", "user"},
                     {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "side"},
                                               {"content", code_block(rng, 6'000)}}})}},
                    n, true));
    }
    // The doubled backslashes are C++ escapes: the text holds single ones, which dump() doubles
    // again in the file.
    put(line_of("assistant",
                {{"role", "assistant"}, {"model", "claude-bench"}, {"usage", usage},
                 {"content", json::array({{{"type", "text"},
                                           {"text", "Fixed: the loop in `src/parser.cpp` read one item too far. "
                                                    "See C:\\Users\\me\\shots\\before.png for the old output."}}})}},
                n));
}

// MB/s by the wall clock and by CPU time.
std::pair<double, double> nlohmann_mb_per_s(const fs::path& path, std::size_t bytes) {
    // Both clocks cover reading the file as well as parsing it, and the line buffer is reused from
    // line to line.
    auto start = Clock::now();
    double cpu_start = thread_cpu_seconds();
    std::ifstream in(path, std::ios::binary);
    std::string text;
    std::size_t objects = 0;
    while (std::getline(in, text)) {
        // With exceptions off, a malformed line gives a discarded value, which is not an object
        // and so is not counted, and the loop goes on.
        json value = json::parse(text, nullptr, false);
        objects += value.is_object();
    }
    double cpu_secs = thread_cpu_seconds() - cpu_start;
    double secs = seconds_since(start);
    if (objects == 0) std::fprintf(stderr, "no lines parsed\n");
    return {static_cast<double>(bytes) / 1e6 / secs, static_cast<double>(bytes) / 1e6 / cpu_secs};
}

// The peak resident memory of this process so far (VmHWM), in bytes.
std::size_t peak_resident_bytes() {
    // The kernel keeps this as a high-water mark that does not fall when memory is freed. A later
    // figure rises only if a step goes beyond everything before it.
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "VmHWM:") {
            std::size_t kb = 0;
            status >> kb;
            // The kernel reports kB of 1,024 bytes, so 2,000 becomes 2,048,000. Without the field
            // the function returns 0.
            return kb * 1024;
        }
    }
    return 0;
}

int long_line(std::size_t megabytes) {
    fs::path dir = fs::temp_directory_path() / fmt::format("orvel-transcript-bench-{}", ::getpid());
    fs::create_directories(dir);
    fs::path path = dir / "long.jsonl";
    {
        std::ofstream out(path, std::ios::binary);
        out << json{{"type", "user"}, {"message", {{"content", "first"}}}}.dump() << '\n';
        // Opens a JSON string and leaves it without a closing quote, brace or line feed, after one
        // complete short line.
        out << R"({"type":"user","message":{"content":")";
        // Written piece by piece, so the process does not hold the whole line itself and raise the
        // peak before the reads begin.
        std::string piece(1'000'000, 'x');
        for (std::size_t i = 0; i < megabytes; ++i) out << piece;
    }
    orvel::TranscriptCache cache;
    // Both reads go through the same cache, so the second meets whatever the first left there. A
    // failed read is printed as 0 messages.
    for (int i = 0; i < 2; ++i) {
        auto start = Clock::now();
        auto read = cache.read(path);
        std::printf("read %d of a %zu MB line without a line feed: %.2f s, %zu messages, peak resident %.0f MB\n",
                    i + 1, megabytes, seconds_since(start), read ? read->size() : 0,
                    static_cast<double>(peak_resident_bytes()) / 1e6);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--long-line") return long_line(argc > 2 ? std::stoul(argv[2]) : 300);
    std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 100;
    // The process id keeps runs at the same time in separate directories.
    fs::path dir = fs::temp_directory_path() / fmt::format("orvel-transcript-bench-{}", ::getpid());
    fs::create_directories(dir);
    fs::path path = dir / "bench.jsonl";
    {
        std::ofstream out(path, std::ios::binary);
        // The fixed seed makes the generated content repeat from run to run for a given size.
        std::mt19937 rng(19);
        // The size is checked between turns, so the last turn is complete and the file ends
        // slightly above the target. If writing fails, tellp() gives -1, which is huge once
        // unsigned, and the loop ends.
        for (int n = 0; static_cast<std::size_t>(out.tellp()) < megabytes * 1'000'000; ++n) write_turn(out, rng, n);
    }
    // Taken after the inner block has closed and flushed the stream; before that the size could
    // fall short.
    std::size_t bytes = fs::file_size(path);
    std::printf("transcript: %.1f MB\n", static_cast<double>(bytes) / 1e6);

    // Cold reads with a fresh cache each; the last cache stays for the rest.
    // Resident growth is taken over the first, before freed memory is reused.
    constexpr int k_cold_reads = 5;
    std::vector<double> wall_rates, cpu_rates;
    // The baseline is read before any cache exists, so the growth includes the cache itself.
    std::size_t resident_before = resident_bytes(), resident_after = 0;
    std::unique_ptr<orvel::TranscriptCache> cache;
    for (int i = 0; i < k_cold_reads; ++i) {
        // The old cache is freed here, before the clocks start, so its cleanup is not part of the
        // next timing.
        cache.reset();
        cache = std::make_unique<orvel::TranscriptCache>();
        auto start = Clock::now();
        double cpu_start = thread_cpu_seconds();
        auto cold = cache->read(path);
        double cpu_secs = thread_cpu_seconds() - cpu_start;
        double wall_secs = seconds_since(start);
        if (!cold) {
            std::fprintf(stderr, "read failed: %s\n", cold.error().c_str());
            return 1;
        }
        wall_rates.push_back(static_cast<double>(bytes) / 1e6 / wall_secs);
        cpu_rates.push_back(static_cast<double>(bytes) / 1e6 / cpu_secs);
        std::size_t messages = cold->size();
        // Lets go of the returned messages before resident memory is read, so the loop's own
        // result does not count as cache. The message count was saved just above for that reason.
        cold = {};
        if (i == 0) {
            resident_after = resident_bytes();
            std::printf("cold read: %zu messages\n", messages);
        }
    }
    std::printf("cold read, MB/s by wall clock: %s\n", spread(wall_rates).c_str());
    std::printf("cold read, MB/s by CPU time:   %s\n", spread(cpu_rates).c_str());

    std::vector<double> rereads;
    // An odd number of rounds gives a true middle value, index 10 of 21. Each round appends one
    // line and closes the file before reading, and only the read is timed.
    for (int i = 0; i < 21; ++i) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::app);
            out << json{{"type", "assistant"},
                        {"message", {{"model", "claude-bench"},
                                     {"content", json::array({{{"type", "text"}, {"text", "One more line."}}})}}}}
                       .dump()
                << '\n';
        }
        auto again = Clock::now();
        auto read = cache->read(path);
        rereads.push_back(seconds_since(again) * 1e3);
        if (!read) return 1;
    }
    std::sort(rereads.begin(), rereads.end());
    std::printf("re-read after one appended line: median %.3f ms, worst %.3f ms\n", rereads[rereads.size() / 2],
                rereads.back());
    // The resident figures are converted before subtracting, so a drop would print as a negative
    // number instead of wrapping around as an unsigned one.
    std::printf("cache memory: %.1f MB counted, %.1f MB resident growth (file %.1f MB)\n",
                static_cast<double>(cache->held_bytes()) / 1e6,
                (static_cast<double>(resident_after) - static_cast<double>(resident_before)) / 1e6,
                static_cast<double>(bytes) / 1e6);

    std::printf("peak resident memory after the reads: %.0f MB\n", static_cast<double>(peak_resident_bytes()) / 1e6);
    {
        auto records = cache->read(path);
        if (!records) return 1;
        // The records and the finished answer are both still alive when the peak is printed, so it
        // covers them together.
        std::string answer = orvel::history_answer(*records, 1, true).dump();
        std::printf("history answer after=1: %.1f MB; peak resident memory %.0f MB\n",
                    static_cast<double>(answer.size()) / 1e6, static_cast<double>(peak_resident_bytes()) / 1e6);
    }

    // Runs last so that its own allocations cannot raise the peak figures printed above.
    auto [plain_wall, plain_cpu] = nlohmann_mb_per_s(path, bytes);
    std::printf("plain nlohmann line-by-line parse: %.0f MB/s by wall clock, %.0f MB/s by CPU time\n", plain_wall,
                plain_cpu);
    std::error_code ec;
    // With an error code, a failed cleanup neither throws nor changes the exit status.
    fs::remove_all(dir, ec);
    return 0;
}
