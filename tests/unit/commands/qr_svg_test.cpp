// QR pictures: the shortest bit stream, the drawing rules, and what a real
// reader (zbarimg, on the picture rendered by rsvg-convert) gets back.

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "core/crypto.hpp"
#include "commands/qr_svg.hpp"
#include "unit/commands/qr_reader.hpp"

namespace orvel {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

// Bits of a run of `n` characters in a mode (0 byte, 1 alphanumeric, 2 numeric) with its header.
int run_bits(int mode, int n, int version) {
    static const int cc[3][3] = {{8, 16, 16}, {9, 11, 13}, {10, 12, 14}};
    int cls = version <= 9 ? 0 : version <= 26 ? 1 : 2;
    int data = mode == 0 ? 8 * n : mode == 1 ? 11 * (n / 2) + 6 * (n % 2) : 10 * (n / 3) + (n % 3 == 1 ? 4 : n % 3 == 2 ? 7 : 0);
    return 4 + cc[mode][cls] + data;
}

// The fewest bits over every way of giving each character a mode it fits.
int brute_force_bits(const std::string& text, int version) {
    auto fits = [](char c, int mode) {
        if (mode == 0) return true;
        if (mode == 2) return c >= '0' && c <= '9';
        return std::string_view("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:").find(c) != std::string_view::npos;
    };
    int best = INT32_MAX;
    std::vector<int> modes(text.size());
    std::function<void(std::size_t)> walk = [&](std::size_t i) {
        if (i == text.size()) {
            int bits = 0;
            for (std::size_t s = 0; s < text.size();) {
                std::size_t e = s;
                while (e < text.size() && modes[e] == modes[s]) ++e;
                bits += run_bits(modes[s], int(e - s), version);
                s = e;
            }
            best = std::min(best, bits);
            return;
        }
        for (int m = 0; m < 3; ++m)
            if (fits(text[i], m)) {
                modes[i] = m;
                walk(i + 1);
            }
    };
    walk(0);
    return text.empty() ? 0 : best;
}

TEST(QrSegments, AreAsShortAsAnyChoiceOfModes) {
    const std::string alphabet = "1A a";
    for (int version : {1, 10, 27}) {
        for (int length = 1; length <= 6; ++length) {
            int combos = 1;
            for (int i = 0; i < length; ++i) combos *= int(alphabet.size());
            for (int n = 0; n < combos; ++n) {
                std::string text;
                for (int i = 0, k = n; i < length; ++i, k /= int(alphabet.size())) text += alphabet[k % alphabet.size()];
                auto segments = shortest_segments(text, version);
                ASSERT_EQ(QrSegment::getTotalBits(segments, version), brute_force_bits(text, version))
                    << "\"" << text << "\" version " << version;
            }
        }
    }
}

TEST(QrSegments, MixModesWhereThatIsShorter) {
    // The two-step key: its Base32 secret goes in alphanumeric mode, the
    // rest in bytes, which beats one byte segment.
    std::string uri = "otpauth://totp/Orvel%20Desktop:abc?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=Orvel%20Desktop";
    auto mixed = shortest_segments(uri, 5);
    EXPECT_GT(mixed.size(), 1u);
    EXPECT_LT(QrSegment::getTotalBits(mixed, 5), QrSegment::getTotalBits(QrSegment::makeSegments(uri.c_str()), 5));
    // Digits alone are one numeric segment; other UTF-8 text stays whole in bytes.
    auto digits = shortest_segments("0123456789", 1);
    ASSERT_EQ(digits.size(), 1u);
    EXPECT_EQ(digits[0].getMode().getModeBits(), QrSegment::Mode::NUMERIC.getModeBits());
    auto umlaut = shortest_segments("gr\xC3\xBC\xC3\x9F", 1);
    ASSERT_EQ(umlaut.size(), 1u);
    EXPECT_EQ(umlaut[0].getNumChars(), 6);
}

struct Drawn {
    int width;
    int module;
};

Drawn drawn_size(const std::string& svg) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(svg, m, std::regex("width=\"(\\d+)\"")));
    int width = std::stoi(m[1]);
    EXPECT_TRUE(std::regex_search(svg, m, std::regex("h(\\d+)v")));
    return {width, std::stoi(m[1])};
}

TEST(QrSvg, FollowsTheDrawingRules) {
    // Version 1: 21 modules and the quiet zone, 29 × 7 = 203 pixels.
    std::string v1 = render_qr_svg("1");
    EXPECT_EQ(v1.rfind("<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
                       "version=\"1.1\" width=\"203\" height=\"203\" viewBox=\"0 0 203 203\" "
                       "shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"203\" height=\"203\" "
                       "fill=\"#fff\"/><path fill=\"#000\" d=\"M28 28h7v7H28V28M35 28h7v7H35V28",
                       0),
              0u)
        << v1.substr(0, 400);
    EXPECT_EQ(v1.substr(v1.size() - 9), "\"/></svg>");
    EXPECT_EQ(v1.find('\n'), std::string::npos);

    // Version 5 at level M holds 84 bytes: 45 modules of 5 pixels.
    std::string v5 = render_qr_svg(std::string(84, 'a'));
    EXPECT_EQ(drawn_size(v5).width, 225);
    EXPECT_NE(v5.find("d=\"M20 20h5v5H20V20"), std::string::npos);
    EXPECT_EQ(drawn_size(render_qr_svg(std::string(85, 'a'))).width, 49 * 5);  // version 6

    // Version 40 at level M holds 2331 bytes, and nothing holds one more.
    auto v40 = drawn_size(render_qr_svg(std::string(2331, 'a')));
    EXPECT_EQ(v40.width, 370);
    EXPECT_EQ(v40.module, 2);
    EXPECT_EQ(render_qr_svg(std::string(2332, 'a')), "");
}

TEST(QrSvg, DrawsExactlyTheModulesOfALevelMCode) {
    // For text that is bytes only, the code is the library's own at level M
    // without raising the level: each dark module is one square, in order.
    std::string text = "https://pair.orvel.invalid/app/#id=abc&code=orvel-aaaa-bbbb-cccc";
    auto code = QrCode::encodeSegments(QrSegment::makeSegments(text.c_str()), QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    std::string svg = render_qr_svg(text);
    int n = code.getSize(), u = drawn_size(svg).module;
    std::string path;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            if (code.getModule(c, r)) {
                int x = (c + 4) * u, y = (r + 4) * u;
                path += "M" + std::to_string(x) + " " + std::to_string(y) + "h" + std::to_string(u) + "v" +
                        std::to_string(u) + "H" + std::to_string(x) + "V" + std::to_string(y);
            }
    EXPECT_NE(svg.find("d=\"" + path + "\"/></svg>"), std::string::npos);
    EXPECT_EQ(svg, render_qr_svg(text));
}

TEST(QrSvg, ARealReaderGetsTheTextBack) {
    ASSERT_TRUE(test::have_qr_readers()) << "zbar-tools and librsvg2-bin come with scripts/install-deps";
    for (std::string text : {std::string("https://pair.orvel.invalid/app/#id=k3x9m2q7&code=orvel-abcd-efgh-jkmn"),
                             std::string("otpauth://totp/Orvel%20Desktop:k3x9m2q7?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
                                         "&issuer=Orvel%20Desktop&digits=6&period=30"),
                             std::string("314159265358979323846264338327950288419716939937510"),
                             std::string(300, 'z')}) {
        auto decoded = test::decode_with_zbar(render_qr_svg(text));
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(*decoded, text);
    }
}

}  // namespace
}  // namespace orvel
