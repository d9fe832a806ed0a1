/*
 * Checks the desktop entry text that starts a program at login, then switches such an entry on and
 * off inside a temporary config folder.
 */
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "platform/autostart.hpp"
#include "support/temp_dir.hpp"

namespace orvel::platform {
namespace {

TEST(Autostart, EntryQuotesWhatTheLauncherWouldReadSpecially) {
    auto text = autostart_entry_text("Orvel Desktop", {"/opt/My Apps/orvel-desktop", "--minimized"});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Orvel Desktop\n"
              "Exec=\"/opt/My Apps/orvel-desktop\" --minimized\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");

    // Two levels of escaping stack up here: the quote, dollar and backtick each get two
    // backslashes and a backslash becomes four, since a reader first unescapes the entry's value
    // and then the quoted argument. A percent sign is doubled because a single one starts a field
    // code.
    auto odd = autostart_entry_text("x", {"/opt/a\"b$c`d\\e/100%/run"});
    ASSERT_TRUE(odd);
    EXPECT_NE(odd->find("Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e/100%%/run\"\n"), std::string::npos) << *odd;

    // A line feed would end the Exec line early, so the text is refused instead of escaped.
    EXPECT_FALSE(autostart_entry_text("x", {"/opt/line\nbreak"}));
}

TEST(Autostart, OnOffAndIsOn) {
    test::TempDir dir;
    test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
    Autostart autostart("orvel-desktop", "Orvel Desktop", {"--minimized"});
    EXPECT_EQ(autostart.entry_path(), dir.path() / "autostart" / "orvel-desktop.desktop");
    EXPECT_FALSE(autostart.is_enabled());

    ASSERT_TRUE(autostart.enable());
    EXPECT_TRUE(autostart.is_enabled());
    auto text = read_file(autostart.entry_path());
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(" --minimized\n"), std::string::npos) << *text;

    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(autostart.is_enabled());
    // Switching off what is already off is fine.
    EXPECT_TRUE(autostart.disable());
}

}  // namespace
}  // namespace orvel::platform
