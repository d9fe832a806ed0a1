/*
 * Pins how the updater reads versions and feeds. Dotted strings become number lists, their
 * comparison decides whether a feed's version counts as newer, and the resulting status is checked
 * as fields and as JSON. Separate cases cover the file name derived from a download URL and the
 * leading bytes of an executable.
 */
#include <gtest/gtest.h>

#include "platform/executable.hpp"
#include "update/version.hpp"

namespace orvel {
namespace {

TEST(UpdateVersion, NumbersAndComparison) {
    using V = std::vector<std::uint32_t>;
    EXPECT_EQ(version_numbers("0.6.45"), (V{0, 6, 45}));
    EXPECT_EQ(version_numbers(" 1 .+2. 3\u00a0"), (V{1, 2, 3}));
    // A part that isn't wholly numeric counts as 0, so "46-beta" gives 0 rather than 46, and
    // 0.6.46-beta ranks below 0.6.45.
    EXPECT_EQ(version_numbers("0.6.46-beta"), (V{0, 6, 0}));
    EXPECT_EQ(version_numbers("v1.2"), (V{0, 2}));
    // The largest 32-bit value survives; one above it, a negative part and the empty part after
    // the last dot each give 0.
    EXPECT_EQ(version_numbers("4294967295.4294967296.-1."), (V{4294967295u, 0, 0, 0}));
    // A version bump has to update this and the feed cases below, which compare against the
    // built-in version.
    EXPECT_EQ(current_version(), "0.6.45");

    const std::pair<const char*, bool> newer_than_current[] = {
        {"0.6.45", false}, {"0.6.46", true},  {"0.7", true},          {"1", true},
        {"0.6.45.0", false}, {"0.6", false}, {"0.6.46-beta", false}, {"0.6.45.1", true},
    };
    for (const auto& [latest, newer] : newer_than_current)
        EXPECT_EQ(version_is_newer(latest, "0.6.45"), newer) << latest;
}

TEST(UpdateVersion, StatusFromTheFeed) {
    // A numeric version, a missing url and a non-object root share one message; only unparsable
    // text gets the other.
    struct Case {
        std::string body;
        std::string state;
        std::string message;
    } cases[] = {
        {R"({"version":"0.6.45","url":"https://x/a.exe"})", "current", "This is the newest version."},
        {R"({"version":"0.6.46","url":"https://x/a.exe"})", "available", "Version 0.6.46 is ready to install."},
        {R"({"version":0.7,"url":"https://x/a.exe"})", "problem", "There's no newer version listed yet."},
        {R"({"version":"0.7"})", "problem", "There's no newer version listed yet."},
        {R"(["0.7"])", "problem", "There's no newer version listed yet."},
        {"<html>", "problem", "The website's answer didn't make sense."},
    };
    for (const auto& c : cases) {
        auto s = status_from_feed(c.body);
        EXPECT_EQ(s.state, c.state) << c.body;
        EXPECT_EQ(s.message, c.message) << c.body;
        EXPECT_EQ(s.current, "0.6.45");
    }
    // The unknown "extra" key must not reach the output, and comparing dumped text also fixes the
    // key order.
    auto s = status_from_feed(R"({"version":"0.7","url":"https://x/a.exe","extra":1})");
    EXPECT_EQ(update_status_json(s).dump(),
              R"({"current":"0.6.45","latest":"0.7","state":"available","percent":0,)"
              R"("message":"Version 0.7 is ready to install.","url":"https://x/a.exe"})");
}

TEST(UpdateVersion, DownloadNameIsKeptToSafeCharacters) {
    // Percent escapes aren't decoded: %2e%2e%2f loses just its percent signs.
    const std::pair<const char*, const char*> cases[] = {
        {"https://dl.example/files/Orvel-Desktop-0.6.46.exe", "Orvel-Desktop-0.6.46.exe"},
        {"https://dl.example/download", "Orvel-Desktop-update"},
        {"https://dl.example/get?file=a.exe", "getfilea.exe"},
        {"https://dl.example/..", "Orvel-Desktop-update"},
        {"https://dl.example/%2e%2e%2fevil.exe", "2e2e2fevil.exe"},
        {"https://dl.example/a b;c.exe", "abc.exe"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(update_file_name(url), name) << url;
}

TEST(UpdateVersion, ExecutableMarkOfThisPlatform) {
    // The literal is split because \x would otherwise take the E as another hex digit.
    EXPECT_TRUE(platform::has_executable_mark(std::string("\x7f" "ELF\x02\x01", 6)));
    EXPECT_FALSE(platform::has_executable_mark("MZ\x90"));
    EXPECT_FALSE(platform::has_executable_mark("<!DOCTYPE html>"));
    EXPECT_FALSE(platform::has_executable_mark(""));
}

}  // namespace
}  // namespace orvel
