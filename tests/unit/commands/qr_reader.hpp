#pragma once
// Reading QR pictures back as a phone would: rsvg-convert draws the SVG text
// to PNG, zbarimg reads the code.

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace orvel::test {

// What zbarimg reads from the SVG picture, drawn to PNG by rsvg-convert.
inline std::optional<std::string> decode_with_zbar(const std::string& svg) {
    test::TempDir dir;
    auto svg_path = dir.path() / "code.svg", png_path = dir.path() / "code.png";
    std::ofstream(svg_path) << svg;
    auto drawn = platform::run_process({{"rsvg-convert", "-o", png_path.string(), svg_path.string()},
                                        std::nullopt, std::chrono::seconds(20)});
    if (!drawn || drawn->exit_code != 0) return std::nullopt;
    auto read = platform::run_process(
        {{"zbarimg", "--raw", "-q", "-Sbinary", png_path.string()}, std::nullopt, std::chrono::seconds(20)});
    if (!read || read->exit_code != 0) return std::nullopt;
    std::string out = read->out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

inline bool have_qr_readers() {
    for (const char* tool : {"rsvg-convert", "zbarimg"}) {
        auto found = platform::run_process({{"sh", "-c", std::string("command -v ") + tool}});
        if (!found || found->exit_code != 0) return false;
    }
    return true;
}

}  // namespace orvel::test
