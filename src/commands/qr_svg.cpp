#include "commands/qr_svg.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace orvel {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

constexpr int k_quiet_zone = 4;
constexpr int k_min_picture_px = 200;
constexpr std::string_view k_alphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

enum Mode { byte_mode = 0, alnum_mode = 1, numeric_mode = 2, mode_count = 3 };

const QrSegment::Mode& qr_mode(int mode) {
    switch (mode) {
    case alnum_mode: return QrSegment::Mode::ALPHANUMERIC;
    case numeric_mode: return QrSegment::Mode::NUMERIC;
    default: return QrSegment::Mode::BYTE;
    }
}

// One character of the text: its UTF-8 bytes (invalid bytes stand alone, as
// byte mode carries bytes, not characters).
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        if (i + n > text.size()) n = 1;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) n = 1;
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

bool fits_mode(std::string_view c, int mode) {
    if (mode == byte_mode) return true;
    if (c.size() != 1) return false;
    if (mode == numeric_mode) return c[0] >= '0' && c[0] <= '9';
    return k_alphanumeric.find(c[0]) != std::string_view::npos;
}

// The mode of each character that gives the shortest bit stream for
// `version`: costs in sixths of a bit (a digit 10/3 bits, an alphanumeric
// character 11/2, a byte 8); a segment's partial group rounds up to whole bits
// when the next segment starts.
std::vector<int> cheapest_modes(const std::vector<std::string_view>& chars, int version) {
    std::array<long, mode_count> head{};
    for (int m = 0; m < mode_count; ++m) head[m] = (4 + qr_mode(m).numCharCountBits(version)) * 6;
    std::array<long, mode_count> previous = head;
    // came_from[i][m]: the mode character i is written in, when the stream
    // after it continues in a segment of mode m.
    std::vector<std::array<int, mode_count>> came_from(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        std::array<std::optional<long>, mode_count> cost;
        auto& from = came_from[i];
        for (int m = 0; m < mode_count; ++m) {
            from[m] = -1;
            if (!fits_mode(chars[i], m)) continue;
            long per = m == byte_mode ? long(chars[i].size()) * 48 : m == alnum_mode ? 33 : 20;
            cost[m] = previous[m] + per;
            from[m] = m;
        }
        // A new segment may start after this character.
        std::array<std::optional<long>, mode_count> extended = cost;
        for (int to = 0; to < mode_count; ++to) {
            for (int m = 0; m < mode_count; ++m) {
                if (!cost[m]) continue;
                long switched = (*cost[m] + 5) / 6 * 6 + head[to];
                if (!extended[to] || switched < *extended[to]) {
                    extended[to] = switched;
                    from[to] = m;
                }
            }
        }
        for (int m = 0; m < mode_count; ++m) previous[m] = *extended[m];  // byte mode always fits
    }
    int mode = 0;
    for (int m = 1; m < mode_count; ++m)
        if (previous[m] < previous[mode]) mode = m;
    std::vector<int> modes(chars.size());
    for (std::size_t i = chars.size(); i-- > 0;) {
        mode = came_from[i][mode];
        modes[i] = mode;
    }
    return modes;
}

QrSegment make_segment(int mode, const std::string& run) {
    if (mode == numeric_mode) return QrSegment::makeNumeric(run.c_str());
    if (mode == alnum_mode) return QrSegment::makeAlphanumeric(run.c_str());
    return QrSegment::makeBytes(std::vector<std::uint8_t>(run.begin(), run.end()));
}

// Versions whose character counts have the same width encode alike.
int width_class(int version) { return version <= 9 ? 0 : version <= 26 ? 1 : 2; }

}  // namespace

std::vector<QrSegment> shortest_segments(std::string_view text, int version) {
    auto chars = characters(text);
    auto modes = cheapest_modes(chars, version);
    std::vector<QrSegment> segments;
    std::string run;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        run.append(chars[i]);
        if (i + 1 == chars.size() || modes[i + 1] != modes[i]) {
            segments.push_back(make_segment(modes[i], run));
            run.clear();
        }
    }
    return segments;
}

std::string qr_svg_text(const QrCode& code) {
    const int n = code.getSize();
    const int side = n + 2 * k_quiet_zone;
    const int u = std::max(1, (k_min_picture_px + side - 1) / side);
    const int w = side * u;
    std::string svg = fmt::format(
        "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" "
        "width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
        "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path fill=\"#000\" d=\"",
        w);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            if (!code.getModule(c, r)) continue;
            const int x = (c + k_quiet_zone) * u;
            const int y = (r + k_quiet_zone) * u;
            fmt::format_to(std::back_inserter(svg), "M{0} {1}h{2}v{2}H{0}V{1}", x, y, u);
        }
    }
    svg += "\"/></svg>";
    return svg;
}

std::string render_qr_svg(std::string_view text) {
    int tried_class = -1;
    std::vector<QrSegment> segments;
    for (int version = QrCode::MIN_VERSION; version <= QrCode::MAX_VERSION; ++version) {
        if (width_class(version) != tried_class) {
            segments = shortest_segments(text, version);
            tried_class = width_class(version);
        }
        try {
            // Level M as asked: the library would otherwise raise the level
            // when the data leaves room.
            auto code = QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, version, version, -1, false);
            return qr_svg_text(code);
        } catch (const qrcodegen::data_too_long&) {
        }
    }
    return {};
}

}  // namespace orvel
