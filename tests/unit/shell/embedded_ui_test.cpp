#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/app_config.hpp"
#include "shell/embedded_ui.hpp"

namespace orvel {
namespace {

std::string source_file(std::string_view name) {
    auto path = std::filesystem::path(ORVEL_SOURCE_DIR) / "ui" / name;
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct TableCase {
    const char* path;
    const char* content_type;
};

const TableCase k_table[] = {
    {"/index.html", "text/html"},
    {"/main.js", "text/javascript"},
    {"/style.css", "text/css"},
    {"/i18n.js", "text/javascript"},
    {"/i18n-words.js", "text/javascript"},
    {"/chats-agents.js", "text/javascript"},
    {"/chats.js", "text/javascript"},
    {"/connected.js", "text/javascript"},
    {"/phone.js", "text/javascript"},
    {"/answers.js", "text/javascript"},
    {"/options.js", "text/javascript"},
    {"/devices.js", "text/javascript"},
    {"/peers.js", "text/javascript"},
    {"/pictures.js", "text/javascript"},
    {"/models.js", "text/javascript"},
    {"/security.js", "text/javascript"},
    {"/activity.js", "text/javascript"},
};

TEST(EmbeddedUi, HoldsExactlyTheUiFilesWithTheirContentTypes) {
    auto table = embedded_ui_files();
    ASSERT_EQ(table.size(), std::size(k_table));
    for (const auto& c : k_table) {
        SCOPED_TRACE(c.path);
        auto served = serve_ui_file(table, c.path);
        ASSERT_TRUE(served) << served.error();
        EXPECT_EQ(served->content_type, c.content_type);
        // Compressed at build time, identical once decompressed.
        EXPECT_EQ(served->body, source_file(std::string_view(c.path).substr(1)));
        EXPECT_FALSE(served->body.empty());
    }
}

// A file added to ui/ but not to the list in cmake/embed_ui.cmake would be
// missing from the window while the page tests, which serve ui/ from disk,
// still pass.
TEST(EmbeddedUi, HoldsEveryFileOfTheUiFolder) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(ORVEL_SOURCE_DIR) / "ui")) {
        if (!entry.is_regular_file()) continue;
        auto path = "/" + entry.path().filename().string();
        SCOPED_TRACE(path);
        EXPECT_NE(find_ui_file(embedded_ui_files(), path), nullptr);
        ++files;
    }
    EXPECT_EQ(files, embedded_ui_files().size());
}

TEST(EmbeddedUi, IgnoresQueryAndFragment) {
    for (const char* path : {"/main.js?v=0.6.45", "/main.js?", "/main.js#top", "/main.js?v=1#x"}) {
        SCOPED_TRACE(path);
        auto served = serve_ui_file(embedded_ui_files(), path);
        ASSERT_TRUE(served) << served.error();
        EXPECT_EQ(served->content_type, "text/javascript");
        EXPECT_EQ(served->body, source_file("main.js"));
    }
}

TEST(EmbeddedUi, RefusesPathsNotInTheTable) {
    for (const char* path : {"/", "", "main.js", "/MAIN.JS", "/missing.js", "/../ui/main.js", "//main.js",
                             "/main.js/", "?/main.js"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(find_ui_file(embedded_ui_files(), path), nullptr);
        EXPECT_FALSE(serve_ui_file(embedded_ui_files(), path));
    }
}

TEST(EmbeddedUi, DamagedStreamIsAnErrorNotGarbage) {
    const unsigned char junk[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
    auto real = *find_ui_file(embedded_ui_files(), "/style.css");
    const EmbeddedFile damaged[] = {
        {"/junk.js", junk, 40},
        // A valid stream whose recorded size is wrong.
        {"/short.css", real.data, real.plain_size + 1},
    };
    for (const char* path : {"/junk.js", "/short.css"}) {
        auto served = serve_ui_file(damaged, path);
        EXPECT_FALSE(served) << path;
    }
}

TEST(EmbeddedUi, WindowIconIs32By32Rgba) {
    auto icon = app_context().default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Transparent corners, an opaque middle: real artwork, not zeros.
    EXPECT_EQ(icon.rgba[3], 0);
    EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

}  // namespace
}  // namespace orvel
