// The access guard's readers of the caller's headers. The input holds up to
// three header values, one a line: authorization, device id, device name.

#include <string>
#include <string_view>

#include "api/guard.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace orvel;

std::string_view next_line(std::string_view& rest) {
    auto feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    return line;
}

// What `Headers::visible` lets through.
bool is_visible_ascii(std::string_view text) {
    for (char c : text)
        if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
    return true;
}

void check_bearer(const http::Headers& headers) {
    Bearer read = parse_bearer(headers);
    fuzz::expect(is_visible_ascii(read.code) && is_visible_ascii(read.token),
                 "the code and token are made of the header's visible ASCII");
    fuzz::expect(read.code.find('.') == std::string::npos, "the code ends at the first dot");
    // What a phone sends: the scheme, one blank, the code, a dot and its token.
    Bearer again = parse_bearer(http::Headers{{"authorization", "Bearer " + read.code + "." + read.token}});
    fuzz::expect(again.code == read.code && again.token == read.token, "a code and token read back as sent");
}

void check_device_text(const std::string& text, std::size_t limit) {
    fuzz::expect(is_valid_utf8(text), "device texts are valid UTF-8");
    std::size_t count = char_count(text);
    // Cut texts end with "…" past the limit.
    fuzz::expect(count <= limit || (count == limit + 1 && text.ends_with("\u2026")),
                 "device texts are cut at their limit");
    fuzz::expect(text.find('\t') == std::string::npos && text.find("  ") == std::string::npos,
                 "white space in device texts is folded to single blanks");
    fuzz::expect(text.empty() || (text.front() != ' ' && text.back() != ' '), "device texts are trimmed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::text_of(data, size);
    http::Headers headers;
    headers.add("authorization", std::string(next_line(rest)));
    headers.add("x-orvel-device", std::string(next_line(rest)));
    headers.add("x-orvel-device-name", std::string(next_line(rest)));
    check_bearer(headers);
    DeviceHeaders device = device_headers(headers);
    check_device_text(device.id, k_device_id_limit);
    check_device_text(device.name, k_device_name_limit);
    return 0;
}
