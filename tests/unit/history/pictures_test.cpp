// Picture names and the picture paths found in transcript values. Drive
// paths never exist here, so most cases hand in a file test of their own.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "history/pictures.hpp"
#include "support/temp_dir.hpp"

namespace orvel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Checks three layers of picture handling: the string rules for names and tokens, the search for
// picture paths in JSON values, and the writing of pasted pictures to disk. The string rules are
// tables of inputs and expected results. The search joins the token scan with a file test, which
// this helper builds from a fixed set of exact strings. The PastedPictures fixture makes one
// transcript line with an image part; its tests hand that line and the part's name to
// write_pasted_picture and then look at the folder it chose from the environment.
FileTest files(std::set<std::string> existing) {
    // The set moves into the closure, so the returned test owns what it compares with. Case and
    // the direction of slashes count.
    return [existing = std::move(existing)](const std::string& path) { return existing.count(path) > 0; };
}

TEST(Pictures, PhoneAndPastedAndPcNames) {
    struct Photo {
        std::string name;
        bool phone;
    };
    // With 29 letters the name has 6 + 29 + 4 = 39 bytes, the longest accepted; one letter more
    // makes 40 and fails. An empty middle passes, while an underscore, a capital in the prefix or
    // a capital ending does not.
    const Photo photos[] = {
        {"photo-ab12.jpg", true},   {"photo-.jpg", true},
        {"photo-" + std::string(29, 'a') + ".jpg", true},  // 39 bytes
        {"photo-" + std::string(30, 'a') + ".jpg", false},
        {"photo-a_b.jpg", false},   {"photo-ab.JPG", false},
        {"Photo-ab.jpg", false},    {"photo-ab.png", false},
        {"photo.jpg", false},       {"", false},
    };
    for (const auto& p : photos) EXPECT_EQ(is_phone_photo_name(p.name), p.phone) << p.name;

    const std::string data = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB";
    // The hash is taken over the base64 text itself, not the decoded bytes, and the first 16 hex
    // digits of it go into the name.
    std::string digest = to_hex(sha256(data)).substr(0, 16);
    struct Pasted {
        json source;
        std::optional<std::string> name;
    };
    // The ending follows media_type and falls back to .jpg when there is none. Data that isn't a
    // string, or no data, gives no name rather than an error.
    const Pasted pasted[] = {
        {{{"data", data}, {"media_type", "image/png"}}, "inline/" + digest + ".png"},
        {{{"data", data}, {"media_type", "image/webp"}}, "inline/" + digest + ".webp"},
        {{{"data", data}, {"media_type", "image/gif"}}, "inline/" + digest + ".gif"},
        {{{"data", data}, {"media_type", "image/jpeg"}}, "inline/" + digest + ".jpg"},
        {{{"data", data}}, "inline/" + digest + ".jpg"},
        {{{"data", 5}}, std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const auto& p : pasted)
        EXPECT_EQ(pasted_picture_name({{"type", "image"}, {"source", p.source}}), p.name) << p.source.dump();
    // Pictures that begin alike but differ later get their own names.
    EXPECT_NE(pasted_picture_name({{"source", {{"data", data + "AAAA"}}}}),
              pasted_picture_name({{"source", {{"data", data + "AAAB"}}}}));

    // The last path component stays readable for either kind of slash, and 12 hex digits of the
    // whole path's hash tell apart equal file names from different folders. A string without a
    // slash is its own last component.
    EXPECT_EQ(pc_picture_name("C:\\a\\b.png"), "pc:" + sha256_hex("C:\\a\\b.png").substr(0, 12) + ":b.png");
    EXPECT_EQ(pc_picture_name("/x/y/z.jpg"), "pc:" + sha256_hex("/x/y/z.jpg").substr(0, 12) + ":z.jpg");
    EXPECT_EQ(pc_picture_name("plain"), "pc:" + sha256_hex("plain").substr(0, 12) + ":plain");
}

TEST(Pictures, SeparatorClasses) {
    // Going through char32_t tests the no-break space and the ideographic space as one character
    // each, not as their UTF-8 bytes.
    for (char32_t c : std::u32string(U"\"'`,;()[]{}<>|*? \t\n\u00a0\u3000")) EXPECT_TRUE(is_token_separator(c)) << int(c);
    for (char32_t c : std::u32string(U":/\\.-_aZ9é")) EXPECT_FALSE(is_token_separator(c)) << int(c);
}

TEST(Pictures, TokensInText) {
    struct Case {
        std::string text;
        std::vector<std::string_view> tokens;
    };
    // A token starts at a slash or at a drive letter even inside a word: one/two gives /two. A
    // slash followed by a blank or by é starts nothing. The no-break space ends a token, but the
    // closing » is no separator and stays on it.
    const Case cases[] = {
        {"see (C:\\x\\b.png) now", {"C:\\x\\b.png"}},
        {"C:/x/y.png,D:\\z.gif", {"C:/x/y.png", "D:\\z.gif"}},
        // The colon ends a token except the drive's own.
        {"at C:\\a:b.png", {"C:\\a"}},
        // A scheme looks like a drive to the scan.
        {"url http://host/a.png", {"p://host/a.png"}},
        {"img/a.png and /9x", {"/a.png", "/9x"}},
        {"abC:\\x.png", {"C:\\x.png"}},
        {"/é", {}},
        {"a / b", {}},
        {"«/tmp/a.png»\u00a0tail", {"/tmp/a.png»"}},
        {"one/two three", {"/two"}},
    };
    for (const auto& c : cases) EXPECT_EQ(path_tokens(c.text), c.tokens) << c.text;

    // A span counts when it closes on its own line and has an extension once the blanks around it
    // are trimmed. That rules out noext, the span with a line break and the unclosed open.z.
    EXPECT_EQ(code_spans("a `notes.txt` b ` x.y ` `noext` `a\nb.c` `open.z"),
              (std::vector<std::string>{"notes.txt", "x.y"}));
    // This span has an extension and closes properly, so its 402 characters are what rules it out.
    EXPECT_EQ(code_spans("`" + std::string(400, 'a') + ".b`"), std::vector<std::string>{});
    // Unlike path_tokens, this wants the drive letter at the start of a word, so the C:\x in
    // abC:\x is passed over. The sentence's full stop is dropped, the second colon ends D:/q/r,
    // and no extension is needed.
    EXPECT_EQ(drive_paths("Look at C:\\x\\y.txt. Then (D:/q/r:) and abC:\\x and E:\\a b"),
              (std::vector<std::string>{"C:\\x\\y.txt", "D:/q/r", "E:\\a"}));
    EXPECT_EQ(drive_paths("C:\\start"), (std::vector<std::string>{"C:\\start"}));
}

// Long texts are scanned many bytes at a time: a token is found wherever it
// starts, up to a text's last bytes.
TEST(Pictures, TokensAnywhereInALongText) {
    // Each pass moves the token by one byte, so a start missed at just one position within a
    // scanned block shows up, with that position in the message.
    for (std::size_t before = 0; before < 40; ++before) {
        std::string lead(before, 'x');
        EXPECT_EQ(path_tokens(lead + " /p.png"), std::vector<std::string_view>{"/p.png"}) << before;
        EXPECT_EQ(path_tokens(lead + " C:\\p.png " + std::string(20, 'y')), std::vector<std::string_view>{"C:\\p.png"})
            << before;
        // A lone slash and a colon look like starts but yield nothing. The colon is the text's
        // last byte, so there is no byte after it to examine for a slash.
        EXPECT_EQ(path_tokens(lead + " / - " + std::string(20, 'y') + ":"), std::vector<std::string_view>{}) << before;
    }
}

TEST(Pictures, RefsInTextNarrowAndWide) {
    // The file test says yes to photo-1.jpg, yet its case expects nothing: a phone photo's name is
    // left out even when the file exists.
    auto exists = files({"C:\\shots\\a.PNG", "C:\\x\\b.png", "/proj/notes.txt", "/proj/img/a.png",
                         "C:\\shots\\photo-1.jpg", "/abs/p.jpg", "/proj/f.webp", "C:\\x\\y.txt"});
    struct Case {
        json value;
        std::string cwd;
        bool wide;
        std::vector<std::string> found;
    };
    // Narrow mode wants a picture's extension, in capitals or not, besides a yes from the file
    // test. A relative value under a key such as file_path is joined to cwd, so img/a.png becomes
    // /proj/img/a.png, while drive and absolute paths stay as they are. A path met twice is listed
    // once, and numbers are passed over.
    const Case cases[] = {
        {"look at C:\\shots\\a.PNG", "", false, {"C:\\shots\\a.PNG"}},
        {"look at C:\\shots\\missing.png", "", false, {}},
        {"look at C:\\shots\\photo-1.jpg", "", false, {}},
        {"see (C:\\x\\b.png)", "", false, {"C:\\x\\b.png"}},
        {json::array({"C:\\x\\b.png", "again C:\\x\\b.png"}), "", false, {"C:\\x\\b.png"}},
        // Code spans only in wide mode, and then without an extension test.
        {json{{"type", "text"}, {"text", "wrote `notes.txt`"}}, "/proj", false, {}},
        {json{{"type", "text"}, {"text", "wrote `notes.txt`"}}, "/proj", true, {"/proj/notes.txt"}},
        {json{{"type", "other"}, {"text", "wrote `notes.txt`"}}, "/proj", true, {}},
        {json{{"type", "text"}, {"text", "See C:\\x\\y.txt."}}, "", true, {"C:\\x\\y.txt"}},
        {json{{"file_path", "img/a.png"}}, "/proj", false, {"/proj/img/a.png"}},
        {json{{"file_path", "/abs/p.jpg"}}, "/proj", false, {"/abs/p.jpg"}},
        {json{{"filePath", "C:\\x\\b.png"}}, "/proj", false, {"C:\\x\\b.png"}},
        {json{{"files", json::array({"f.webp", 3, "notes.txt"})}}, "/proj", false, {"/proj/f.webp"}},
        {json{{"files", json::array({"f.webp", 3, "notes.txt"})}}, "/proj", true, {"/proj/f.webp", "/proj/notes.txt"}},
        {json{{"path", "notes.txt"}}, "/proj", false, {}},
        // Keys in byte order: "a" is walked before "file".
        {json{{"file", "f.webp"}, {"a", "C:\\x\\b.png"}}, "/proj", false, {"C:\\x\\b.png", "/proj/f.webp"}},
        {42, "", true, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(picture_refs_in_text(c.value, c.cwd, c.wide, exists), c.found) << c.value.dump() << " " << c.wide;
}

TEST(Pictures, RealFilesAreTestedAsWritten) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "shot.png");  // a folder, not a picture
    std::ofstream(dir.path() / "real.gif") << "GIF";
    // The paths stand unquoted in the text, so a blank in the temporary folder's own path would
    // split them.
    std::string text = "a " + (dir.path() / "real.gif").string() + " b " + (dir.path() / "shot.png").string();
    // With no file test passed, the default one asks the disk. It turns down shot.png, whose name
    // fits but which is a folder.
    EXPECT_EQ(picture_refs_in_text(text, "", false), std::vector<std::string>{(dir.path() / "real.gif").string()});
}

// The pasted pictures' folders, each in a temporary folder of the test's own.
class PastedPictures : public ::testing::Test {
protected:
    // The members below are already initialised when this body runs, so tmp exists. The mode is
    // set outright because the umask has a say in what create_directory gives, and a runtime
    // folder that others may enter is not used.
    PastedPictures() {
        fs::create_directory(run());
        fs::permissions(run(), fs::perms::owner_all, fs::perm_options::replace);
    }
    fs::path run() const { return tmp.path() / "run"; }
    fs::path cache() const { return tmp.path() / "cache"; }
    std::string read(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Declared first because the members after it build on its path, and members are initialised
    // in order of declaration. Destruction runs in reverse, so the folder outlives the environment
    // objects that point into it.
    test::TempDir tmp;
    test::ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
    test::ScopedEnv runtime{"XDG_RUNTIME_DIR", run().c_str()};
    test::ScopedEnv cache_home{"XDG_CACHE_HOME", cache().c_str()};
    test::ScopedEnv local{"LOCALAPPDATA", nullptr};
    // The hex escape stops at P, which is no hex digit, so the first byte is 0x89 alone.
    const std::string bytes = "\x89PNG fake picture bytes";
    // A blank and a line feed surround the encoded text, and the written file must still hold
    // exactly these bytes, so white space at the ends must not stop the decoding.
    const json part = {{"type", "image"},
                       {"source", {{"data", " " + base64_encode(bytes) + "\n"}, {"media_type", "image/png"}}}};
    const std::string name = *pasted_picture_name(part);
    // Cuts off the 7 characters of "inline/", which leaves the digest and ending that name the
    // file on disk.
    const std::string file_name = name.substr(7);
    // The text part comes first, so the search has to go past an element that is no picture.
    const json line = {{"message", {{"content", json::array({{{"type", "text"}, {"text", "x"}}, part})}}}};
};

TEST_F(PastedPictures, WrittenOnceIntoTheUsersOwnFolder) {
    json bad = {{"type", "image"}, {"source", {{"data", "not*base64"}}}};
    json urlsafe = {{"type", "image"}, {"source", {{"data", "_-8="}}}};
    // The part that can't be decoded stands before the wanted one; its different name must not end
    // the search through the array.
    json with_bad = {{"message", {{"content", json::array({bad, part})}}}};

    auto path = write_pasted_picture(with_bad, name);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, run() / "orvel-pasted" / file_name);
    EXPECT_EQ(read(*path), bytes);
    EXPECT_EQ(fs::status(run() / "orvel-pasted").permissions() & fs::perms::all, fs::perms::owner_all);
    // The same picture again is found, not written again.
    fs::remove(*path);
    // Contents that differ from the picture's tell a file that was found from one that was written
    // anew.
    std::ofstream(*path) << "kept";
    EXPECT_EQ(write_pasted_picture(line, name), path);
    EXPECT_EQ(read(*path), "kept");

    EXPECT_FALSE(write_pasted_picture(line, "inline/0000000000000000.png"));
    // Here the name does belong to the part, so the refusal comes from the data: neither text
    // keeps to the standard base64 alphabet.
    EXPECT_FALSE(write_pasted_picture(bad, *pasted_picture_name(bad)));
    EXPECT_FALSE(write_pasted_picture(urlsafe, *pasted_picture_name(urlsafe)));
    // An image part with another name stops the search in that object.
    json nested = {{"type", "image"}, {"source", {{"data", "AAAA"}}}, {"inner", part}};
    EXPECT_FALSE(write_pasted_picture(nested, name));
    // No temporary file is left behind.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(run() / "orvel-pasted")) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{file_name});
}

TEST_F(PastedPictures, TheCacheFolderWhenTheRuntimeFolderIsntTheUsersAlone) {
    const fs::path in_cache = cache() / "orvel" / "pasted" / file_name;
    {
        // The cache folder doesn't exist yet, so this call also has to create the folders on the
        // way to the file.
        test::ScopedEnv unset("XDG_RUNTIME_DIR", nullptr);
        EXPECT_EQ(write_pasted_picture(line, name), in_cache);
    }
    // Without this, the second half could pass merely by finding the file of the first.
    fs::remove(in_cache);
    // Others may enter the runtime folder: not used.
    fs::permissions(run(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    EXPECT_EQ(write_pasted_picture(line, name), in_cache);
    EXPECT_EQ(read(in_cache), bytes);
    EXPECT_FALSE(fs::exists(run() / "orvel-pasted"));
}

TEST_F(PastedPictures, APlantedFolderOrLinkIsRefusedNotFollowed) {
    // What another account could plant in the shared temporary folder, where
    // the pictures once went: a folder and, at the temporary name, a link to
    // the person's file. Neither is used.
    const fs::path victim = tmp.path() / "victim.txt";
    std::ofstream(victim) << "the person's own";
    fs::create_directory(tmp.path() / "orvel-pasted");
    fs::create_symlink(victim, tmp.path() / "orvel-pasted" / (file_name + ".tmp"));
    fs::create_symlink(victim, tmp.path() / "orvel-pasted" / file_name);
    // TMPDIR leads to the planted folder, yet the runtime folder is the one used.
    EXPECT_EQ(write_pasted_picture(line, name), run() / "orvel-pasted" / file_name);
    EXPECT_EQ(read(victim), "the person's own");

    // In the user's own folders, a picture folder that isn't theirs alone is
    // refused, and nothing is written into it or through it.
    const fs::path folder = run() / "orvel-pasted";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"open to every account",
         [&] {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
         }},
        {"open to the group",
         [&] {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
         }},
        {"a link to another folder",
         [&] {
             fs::create_directory(tmp.path() / "elsewhere");
             // The link's target is the user's alone, so the case is refused for being a link and
             // not for its mode.
             fs::permissions(tmp.path() / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory_symlink(tmp.path() / "elsewhere", folder);
         }},
        {"a file", [&] { std::ofstream(folder) << "x"; }},
        {"a link at the picture's name",
         [&] {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
             // The folder itself is in order here. The link leads to an existing file, so a check
             // that followed it would take the picture for already written.
             fs::create_symlink(victim, folder / file_name);
         }},
    };
    for (const auto& c : cases) {
        // Removing a link leaves its target in place, which is why the other folder is removed
        // separately before the next case plants its own.
        fs::remove_all(folder);
        fs::remove_all(tmp.path() / "elsewhere");
        c.plant();
        EXPECT_FALSE(write_pasted_picture(line, name)) << c.what;
        EXPECT_EQ(read(victim), "the person's own") << c.what;
        EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere" / file_name)) << c.what;
        // The status is taken without following links, so only a real folder is listed. The one
        // entry allowed in it is the link planted by the last case; another name would be
        // something the refused write left behind.
        if (fs::is_directory(fs::symlink_status(folder))) {
            for (const auto& e : fs::directory_iterator(folder))
                EXPECT_EQ(e.path().filename(), file_name) << c.what << ": " << e.path();
        }
    }
}

TEST_F(PastedPictures, AFolderOfAnotherAccountIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a folder to another account";
    const fs::path folder = run() / "orvel-pasted";
    fs::create_directory(folder);
    // Owner-only mode leaves the owner as the sole reason for a refusal.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(write_pasted_picture(line, name));
    // The superuser could write here whoever owns the folder, so its being empty shows that a
    // check refused it, not a failed write.
    EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace orvel
