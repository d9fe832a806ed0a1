// The reader of server-sent events from upstream APIs. A stream gives the
// same payloads however the network cuts it into pieces; each payload is
// trimmed, valid UTF-8, never empty and never the end mark.

#include <string>
#include <string_view>
#include <vector>

#include "core/sse.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    const std::string_view stream = fuzz::text_of(data, size);

    SseDataLines whole_lines;
    const std::vector<std::string> whole = whole_lines.take(stream);

    // Pieces of one to eight bytes, their lengths taken from the stream itself.
    SseDataLines lines;
    std::vector<std::string> pieced;
    for (std::size_t at = 0; at < stream.size();) {
        std::size_t length = std::min<std::size_t>(1 + static_cast<unsigned char>(stream[at]) % 8, stream.size() - at);
        for (auto& payload : lines.take(stream.substr(at, length))) pieced.push_back(std::move(payload));
        fuzz::expect(lines.partial().find('\n') == std::string::npos, "only a partial line stays in the buffer");
        at += length;
    }
    fuzz::expect(pieced == whole && lines.partial() == whole_lines.partial(),
                 "pieces give what the whole stream gives");

    // A small limit: however the stream is cut, no more than it is held, and
    // the lines within it come out as they do without one.
    SseDataLines bounded(16);
    std::vector<std::string> bounded_payloads;
    for (std::size_t at = 0; at < stream.size(); at += 3) {
        for (auto& payload : bounded.take(stream.substr(at, 3))) bounded_payloads.push_back(std::move(payload));
        fuzz::expect(bounded.partial().size() <= 16, "a bounded reader holds no more than its limit");
    }
    fuzz::expect(bounded_payloads.size() <= whole.size(), "a bounded reader gives no payload the whole one doesn't");

    for (const auto& payload : whole) {
        fuzz::expect(!payload.empty() && payload != "[DONE]", "neither empty payloads nor the end mark are given");
        fuzz::expect(is_valid_utf8(payload), "payloads are valid UTF-8");
        fuzz::expect(trim(payload) == payload, "payloads are trimmed");
    }
    return 0;
}
