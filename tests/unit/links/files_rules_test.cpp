/*
 * Pins down the text rules for listing, naming and uploading files: media types, sort order,
 * header encoding, parent folders, cleaned names and numbered copies. The functions are called
 * directly with fixed inputs, and no disk or application state is involved. Case is compared by
 * Unicode character, while name lengths are counted in bytes, so many rows use non-ASCII letters.
 * numbered_name and fit_name follow the same shortening rule: the former keeps to 255 bytes, the
 * latter to the limit it is given.
 */
#include <gtest/gtest.h>

#include "links/files_rules.hpp"

namespace orvel {
namespace {

using nlohmann::json;

TEST(FileRules, MediaTypesFollowTheLastExtensionInAnyCase) {
    struct Case {
        const char* name;
        const char* type;
    };
    // Only the text after the last dot counts, so "archive.tar.gz" is looked up as "gz" and gets
    // the fallback type, as does an empty extension or an unknown one.
    for (const Case& c : {
             Case{"Photo 1.JPG", "image/jpeg"},
             Case{"scan.jpeg", "image/jpeg"},
             Case{"notes.MD", "text/plain"},
             Case{"README", "application/octet-stream"},
             Case{"archive.tar.gz", "application/octet-stream"},
             Case{"report.final.PDF", "application/pdf"},
             // A name without a dot is its own extension.
             Case{"txt", "text/plain"},
             Case{"a.", "application/octet-stream"},
             Case{"", "application/octet-stream"},
             Case{"page.HTM", "text/html"},
             Case{"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
             Case{"song.m4a", "audio/mp4"},
             Case{"clip.MkV", "video/x-matroska"},
             Case{"drawing.svg", "image/svg+xml"},
             Case{"app.apk", "application/vnd.android.package-archive"},
             // The full Unicode mapping: the Kelvin sign lowers to k, so this is "mkv".
             Case{"clip.M\u212aV", "video/x-matroska"},
         })
        EXPECT_EQ(mime_for_extension(c.name), c.type) << c.name;
}

// Takes the list by value, so sorting leaves the caller's copy alone. An item without a name shows
// up as "?", which keeps it visible in the expected order.
std::vector<std::string> sorted_names(json items) {
    sort_file_items(items);
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item.value("name", "?"));
    return names;
}

TEST(FileRules, ListsFoldersFirstThenNamesInLowerCaseKeepingTies) {
    json folder_and_files = json::array({
        {{"dir", false}, {"name", "b.txt"}},
        {{"dir", true}, {"name", "Zeta"}},
        {{"dir", false}, {"name", "A.txt"}},
        {{"dir", false}, {"name", "a.txt"}},
    });
    // "A.txt" and "a.txt" are equal in lower case, so they keep the order they came in. "Zeta"
    // leads because it is a folder.
    EXPECT_EQ(sorted_names(folder_and_files), (std::vector<std::string>{"Zeta", "A.txt", "a.txt", "b.txt"}));

    json mixed = json::array({
        {{"dir", false}, {"name", "b.txt"}},
        {{"dir", true}, {"name", "A"}},
        {{"dir", false}, {"name", "a.txt"}},
        {{"dir", true}, {"name", "c"}},
        {{"dir", false}, {"name", "Readme"}},
        {{"dir", false}, {"name", "README"}},
        {{"name", "alpha"}},                     // no dir: a file
        {{"dir", "yes"}, {"name", "Zeta"}},      // not a flag: a file
        {{"dir", false}},                        // no name: ""
        {{"dir", false}, {"name", "\u00c9t\u00e9"}},  // É lowers to é, after every ASCII letter
        {{"dir", false}, {"name", "ab"}},
        {{"dir", false}, {"name", "a"}},
    });
    // The "?" comes first among the files because a missing name sorts as an empty one. "Readme"
    // stays ahead of "README" as a tie in input order, and the "Zeta" whose dir is the text "yes"
    // sorts among the files.
    EXPECT_EQ(sorted_names(mixed), (std::vector<std::string>{"A", "c", "?", "a", "a.txt", "ab", "alpha", "b.txt",
                                                             "Readme", "README", "Zeta", "\u00c9t\u00e9"}));

    EXPECT_TRUE(compare_file_items({{"dir", true}, {"name", "z"}}, {{"dir", false}, {"name", "a"}}));
    // This check and the next swap the same pair. False both ways means neither comes first, which
    // is what a stable sort needs to keep ties in place; true both ways would break the sort's
    // ordering rule.
    EXPECT_FALSE(compare_file_items({{"dir", false}, {"name", "Readme"}}, {{"name", "README"}}));
    EXPECT_FALSE(compare_file_items({{"name", "README"}}, {{"dir", false}, {"name", "Readme"}}));
    // An item that is not an object is accepted and compares as a file with an empty name, so it
    // comes before "a".
    EXPECT_TRUE(compare_file_items(json::array(), {{"name", "a"}}));
}

TEST(FileRules, FileNameHeaderKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(file_name_header("Photo 1.JPG"), "Photo%201.JPG");
    // The encoding works on UTF-8 bytes, not characters: é is C3 A9 and becomes two escapes. Of
    // the punctuation here, only "~", "_", "-" and "." stay as they are.
    EXPECT_EQ(file_name_header("caf\u00e9 & co~_-.txt"), "caf%C3%A9%20%26%20co~_-.txt");
    // A raw carriage return or line feed would end the header line, so both are escaped. "%" is
    // escaped too, or the receiver would decode it as the start of an escape.
    EXPECT_EQ(file_name_header("a/b%c+d\r\n"), "a%2Fb%25c%2Bd%0D%0A");
}

TEST(FileRules, ParentDropsTheLastComponent) {
    struct Case {
        const char* path;
        const char* parent;
    };
    // Trailing slashes are ignored before the last component is cut, so "/home/someone//" gives
    // "/home". The root has no parent and gives "", while a folder directly under it gives "/".
    for (const Case& c : {
             Case{"/", ""},
             Case{"//", ""},
             Case{"/home", "/"},
             Case{"/home/", "/"},
             Case{"/home/someone", "/home"},
             Case{"/home/someone/", "/home"},
             Case{"/home/someone//", "/home"},
             Case{"single", ""},
         })
        EXPECT_EQ(parent_text(c.path), c.parent) << c.path;
}

TEST(FileRules, UploadNamesAreCleaned) {
    struct Case {
        const char* proposed;
        const char* clean;  // nullptr: no name
    };
    // Forbidden and control characters each become one "_". Blanks at the ends are then dropped,
    // and dots after them, once each: ". .x. ." loses its outer dots but keeps the blanks inside
    // them. Device names are matched in any case against the text before the first dot, less
    // trailing blanks, so "Com1.tar.gz" and "aux .txt" are refused, while "COM10" and "my con.txt"
    // are not whole matches and stay.
    for (const Case& c : {
             Case{"a/b:c?.txt", "a_b_c_.txt"},
             Case{"x\\y*z\"<>|.md", "x_y_z____.md"},
             Case{"tab\there\nnew", "tab_here_new"},
             Case{"del\x7f\u0085!", "del__!"},
             Case{"..hidden.txt.", "hidden.txt"},
             Case{"  report.pdf \u3000", "report.pdf"},
             Case{". .x. .", " .x. "},
             Case{"\u00e9t\u00e9.txt", "\u00e9t\u00e9.txt"},
             Case{"CONSOLE.txt", "CONSOLE.txt"},
             Case{"COM10", "COM10"},
             Case{"my con.txt", "my con.txt"},
             Case{"", nullptr},
             Case{"...", nullptr},
             Case{"   ", nullptr},
             Case{" . . ", nullptr},
             Case{". .", nullptr},  // cleaned to one blank: still no name
             Case{"CON", nullptr},
             Case{"nul.txt", nullptr},
             Case{"Com1.tar.gz", nullptr},
             Case{"lpt9", nullptr},
             Case{"COM\u00b9.log", nullptr},
             Case{"aux .txt", nullptr},
             Case{"conout$", nullptr},
             // Bidirectional controls would show "photo\u202Egpj.exe" as "photoexe.jpg".
             Case{"photo\u202Egpj.exe", "photo_gpj.exe"},
             Case{"\u202A\u202B\u202C\u202D.txt", "____.txt"},
             Case{"a\u2066b\u2067c\u2068d\u2069.txt", "a_b_c_d_.txt"},
             Case{"\u200Eleft\u200Fright\u061C.md", "_left_right_.md"},
             Case{"\u202E", "_"},
             // Neighbours of those ranges are letters and stay.
             Case{"a\u2065\u206A\u200D\u061B.txt", "a\u2065\u206A\u200D\u061B.txt"},
         }) {
        auto clean = clean_upload_name(c.proposed);
        if (c.clean == nullptr) EXPECT_FALSE(clean) << c.proposed << " gave " << clean.value_or("");
        else EXPECT_EQ(clean.value_or("<none>"), c.clean) << c.proposed;
    }
    // Invalid UTF-8 becomes U+FFFD rather than bytes the phone never sent as text.
    EXPECT_EQ(clean_upload_name("a\xff.txt").value_or(""), "a\ufffd.txt");
}

TEST(FileRules, RepeatsAreNumberedBeforeTheLastExtension) {
    // Number 1 stands for the first file of that name and adds nothing; numbering becomes visible
    // from 2. Without a dot the number goes at the end.
    EXPECT_EQ(numbered_name("report.pdf", 1), "report.pdf");
    EXPECT_EQ(numbered_name("report.pdf", 2), "report (2).pdf");
    EXPECT_EQ(numbered_name("archive.tar.gz", 2), "archive.tar (2).gz");
    EXPECT_EQ(numbered_name("README", 3), "README (3)");
    EXPECT_EQ(numbered_name("a.txt", 1000000), "a (1000000).txt");
}

// Folder entries hold 255 bytes: a copy's number, or a name the phone sent
// too long, costs the stem a few characters, never the extension.
TEST(FileRules, NamesAreShortenedToFitAFolderEntry) {
    // 251 bytes and ".pdf" fill the 255 exactly. " (2)" takes 4 bytes, so the stem drops to 247; "
    // (10)" takes 5 and leaves 246.
    const std::string stem251(251, 's');
    EXPECT_EQ(numbered_name(stem251 + ".pdf", 1), stem251 + ".pdf");
    EXPECT_EQ(numbered_name(stem251 + ".pdf", 2), std::string(247, 's') + " (2).pdf");
    EXPECT_EQ(numbered_name(stem251 + ".pdf", 10), std::string(246, 's') + " (10).pdf");
    EXPECT_EQ(numbered_name(std::string(300, 'n'), 1), std::string(255, 'n'));
    EXPECT_EQ(numbered_name(std::string(255, 'n'), 2), std::string(251, 'n') + " (2)");
    // "é" is two bytes: a cut never splits one.
    std::string accents;
    // 126 letters make 252 bytes. The number and the extension take 4 each, leaving 247 for the
    // stem, which would fall inside a letter. The cut moves back to 246, or 123 letters, and the
    // result is 254 bytes long.
    for (int i = 0; i < 126; ++i) accents += "\u00e9";
    std::string numbered = numbered_name(accents + ".txt", 2);
    EXPECT_LE(numbered.size(), 255u);
    EXPECT_EQ(numbered, accents.substr(0, 246) + " (2).txt");

    struct Case {
        std::string name;
        std::size_t limit;
        std::string fitted;
    };
    // The limit counts bytes, extension included. For three accented letters and ".txt", limit 9
    // leaves 5 bytes for the stem, and two letters fill 4 of them; limit 7 leaves 3, enough for
    // one letter. In the "abcdef" row of limit 6, the extension with its dot already takes 7, so
    // the first 6 bytes of the whole name are kept.
    const std::vector<Case> cases{
        {"short.txt", 255, "short.txt"},
        {"abcdef.txt", 8, "abcd.txt"},
        {"\u00e9\u00e9\u00e9.txt", 9, "\u00e9\u00e9.txt"},
        {"\u00e9\u00e9\u00e9.txt", 8, "\u00e9\u00e9.txt"},
        {"\u00e9\u00e9\u00e9.txt", 7, "\u00e9.txt"},
        // The extension leaves no room for the stem: the whole is cut.
        {"a.verylongextension", 8, "a.verylo"},
        {"\u00e9.abcdef", 6, "\u00e9.abc"},
        {"noextension", 5, "noext"},
    };
    for (const auto& c : cases) EXPECT_EQ(fit_name(c.name, c.limit), c.fitted) << c.name << " in " << c.limit;
}

}  // namespace
}  // namespace orvel
