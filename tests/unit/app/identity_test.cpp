/*
 * These tests pin down how a PC's identity, made up of an id, a secret and an access code, is
 * turned into JSON text, written, read back and merged with loaded settings. They start with the
 * exact bytes and the round trip, go on to which texts the parser accepts, and end with
 * apply_identity_file, which uses the file or writes it anew from the settings. The secret
 * protector is shared by writing and reading, since a value sealed under one key reads as empty
 * under another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/files.hpp"
#include "core/json_io.hpp"
#include "app/identity.hpp"
#include "platform/secrets.hpp"
#include "app/settings.hpp"
#include "support/temp_dir.hpp"

namespace orvel {
namespace {

// Each test gets a fresh fixture, so no file or key carries over from one to the next.
class IdentityFile : public ::testing::Test {
protected:
    test::TempDir dir;
    // The key sits outside the app folder, so a test can remove that folder whole without losing
    // the key.
    platform::SecretProtector secrets{dir.path() / "key" / "secret.key"};
    // The fixture does not create the app folder. Either put() makes it or the code under test has
    // to.
    std::filesystem::path path = dir.path() / "app" / "identity.json";

    // Replaces the whole file. Binary mode keeps the bytes as given, and the temporary stream
    // closes at the end of the statement, so the text is on disk before the next call reads it.
    void put(const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // A missing file gives a marker text, which keeps it distinct from an empty one in
    // comparisons.
    std::string file() { return read_file(path).value_or("<no file>"); }

    static Settings settings_with(std::string pc_id, std::string pc_secret, std::string access_code) {
        Settings s;
        s.pc_id = std::move(pc_id);
        s.pc_secret = std::move(pc_secret);
        s.access_code = std::move(access_code);
        return s;
    }
};

TEST_F(IdentityFile, WritesTheExactTextWithSecretsProtected) {
    Identity id{"a\"b\\c\x01\t/\xC3\xA9\xE2\x80\x9C", "pc-secret-1", "orvel-aaaa-bbbb-cccc"};
    auto text = identity_file_text(id, secrets);
    ASSERT_TRUE(text) << text.error();

    // The stored secrets are random each time; take them from the text, check
    // they open, and the rest must match byte for byte.
    auto raw = parse_json_strict(*text);
    ASSERT_TRUE(raw) << raw.error();
    std::string stored_secret = (*raw)["pc_secret"], stored_code = (*raw)["access_code"];
    EXPECT_TRUE(platform::SecretProtector::is_protected(stored_secret));
    EXPECT_TRUE(platform::SecretProtector::is_protected(stored_code));
    EXPECT_EQ(secrets.unprotect(stored_secret).value_or(""), "pc-secret-1");
    EXPECT_EQ(secrets.unprotect(stored_code).value_or(""), "orvel-aaaa-bbbb-cccc");
    EXPECT_EQ(*text, "{\n"
                     "  \"pc_id\": \"a\\\"b\\\\c\\u0001\\t/\xC3\xA9\xE2\x80\x9C\",\n"
                     "  \"pc_secret\": \"" + stored_secret + "\",\n"
                     "  \"access_code\": \"" + stored_code + "\"\n"
                     "}");

    // Empty secrets have nothing to hide and stay empty.
    EXPECT_EQ(identity_file_text({"", "", ""}, secrets).value_or(""),
              "{\n  \"pc_id\": \"\",\n  \"pc_secret\": \"\",\n  \"access_code\": \"\"\n}");
}

TEST_F(IdentityFile, WrittenFilesReadBackAndAreTheUsersAlone) {
    Identity id{"abcd2345", "s3cr3t", "orvel-aaaa-bbbb-cccc"};
    ASSERT_TRUE(write_identity(path, id, secrets));
    EXPECT_EQ(read_identity(path, secrets).value_or(Identity{}), id);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving 0600: read and write for the owner, nothing for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IdentityFile, EveryFieldSurvivesARoundTripAndForeignSecretsReadAsEmpty) {
    const Identity id{"pc\"id\xC3\xA9", "secret \\ one", "orvel-rrrr-tttt-uuuu"};
    auto text = identity_file_text(id, secrets);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(parse_identity(*text, secrets).value_or(Identity{}), id);

    // Sealed for another user: the PC id still reads, the secrets as empty.
    platform::SecretProtector other(dir.path() / "other.key");
    auto foreign = identity_file_text(id, other);
    ASSERT_TRUE(foreign) << foreign.error();
    // A failed parse would fall back to an identity with an empty PC id and not match, so this
    // also proves that unopenable secrets don't make the file invalid.
    EXPECT_EQ(parse_identity(*foreign, secrets).value_or(Identity{}), (Identity{id.pc_id, "", ""}));
}

TEST_F(IdentityFile, ReadingRules) {
    // Without its braces, so the cases can put keys before or after the three, or text around the
    // object.
    const std::string three = R"("pc_id": "p", "pc_secret": "s", "access_code": "c")";
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    // A repeated key is refused at the top level even when it is an extra one, yet the repeated
    // "y" inside "x" passes. The three known keys must all be present, in exact case, and be
    // strings.
    const Case cases[] = {
        {"plain values", "{" + three + "}", true},
        {"white space around", " \t\r\n{" + three + "}\n\n ", true},
        {"other key order", R"({"access_code": "c", "pc_id": "p", "pc_secret": "s"})", true},
        {"extra keys of any kind", R"({"x": {"y": 1, "y": [2]}, )" + three + R"(, "z": null})", true},
        {"access_code missing", R"({"pc_id": "p", "pc_secret": "s"})", false},
        {"pc_id missing", R"({"pc_secret": "s", "access_code": "c"})", false},
        {"keys differ in case", R"({"PC_ID": "p", "pc_secret": "s", "access_code": "c"})", false},
        {"a key twice", "{" + three + R"(, "pc_id": "q"})", false},
        {"an extra key twice", R"({"x": 1, "x": 1, )" + three + "}", false},
        {"a number", R"({"pc_id": 12345678, "pc_secret": "s", "access_code": "c"})", false},
        {"null", R"({"pc_id": "p", "pc_secret": null, "access_code": "c"})", false},
        {"text after the object", "{" + three + "} x", false},
        {"a second object", "{" + three + "}{}", false},
        {"a list", "[{" + three + "}]", false},
        {"a byte-order mark", "\xEF\xBB\xBF{" + three + "}", false},
        {"invalid UTF-8", R"({"pc_id": "p)" "\xFF" R"(", "pc_secret": "s", "access_code": "c"})", false},
        {"nothing", "", false},
        {"cut short", "{" + three, false},
    };
    for (const auto& c : cases) {
        auto id = parse_identity(c.text, secrets);
        EXPECT_EQ(id.has_value(), c.valid) << c.what;
        // Reading *id needs a value. A wrongly accepted text has already been reported above, so
        // its fields aren't compared.
        if (id && c.valid) {
            EXPECT_EQ(*id, (Identity{"p", "s", "c"})) << c.what;
        }
    }
}

TEST_F(IdentityFile, AUsableFileGivesItsIdAndSecretAndTheCodeOnlyWhenNoneIsSet) {
    Identity stored{"idfile11", "", "orvel-file-file-file"};
    ASSERT_TRUE(write_identity(path, stored, secrets));
    // Taken before the first apply and compared after both, so a rewrite by either call would
    // show, as newly protected secrets differ each time.
    const std::string before = file();

    // The PC secret is taken even when empty; a loaded access code wins.
    auto s = settings_with("other222", "settings-secret", "orvel-sett-sett-sett");
    apply_identity_file(path, s, secrets);
    EXPECT_EQ(s.pc_id, "idfile11");
    EXPECT_EQ(s.pc_secret, "");
    EXPECT_EQ(s.access_code, "orvel-sett-sett-sett");

    // With no code loaded, the one in the file fills the gap.
    auto no_code = settings_with("", "x", "");
    apply_identity_file(path, no_code, secrets);
    EXPECT_EQ(no_code.access_code, "orvel-file-file-file");

    EXPECT_EQ(file(), before) << "a usable file is never rewritten";
}

// Values without the protected form pass through unchanged, so a file written by hand works.
TEST_F(IdentityFile, PlainValuesAreReadAsTheyStand) {
    put(R"({"pc_id": "plain111", "pc_secret": "plain-secret", "access_code": "orvel-plai-nnnn-pppp"})");
    auto s = settings_with("", "", "");
    apply_identity_file(path, s, secrets);
    EXPECT_EQ(s.pc_id, "plain111");
    EXPECT_EQ(s.pc_secret, "plain-secret");
    EXPECT_EQ(s.access_code, "orvel-plai-nnnn-pppp");
}

TEST_F(IdentityFile, AFileThatGivesNoPcIdIsWrittenFromTheSettings) {
    const auto settings = settings_with("sett1111", "settings-secret", "orvel-sett-sett-sett");
    const Identity expected{"sett1111", "settings-secret", "orvel-sett-sett-sett"};
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no file, no folder
        // True where the text fails to parse. A file that parses but has an empty PC id is simply
        // replaced, and its old secret and code are dropped.
        bool kept_aside;
    };
    const Case cases[] = {
        {"missing, with its folder", std::nullopt, false},
        {"empty PC id", R"({"pc_id": "", "pc_secret": "old", "access_code": "orvel-oldd-oldd-oldd"})", false},
        {"no access code", R"({"pc_id": "file1111", "pc_secret": "old"})", true},
        {"not JSON", "{\"pc_id\": \"file1111\",", true},
    };
    for (const auto& c : cases) {
        // Also clears copies kept by the previous case, so those found below belong to this one.
        std::filesystem::remove_all(path.parent_path());
        if (c.content) put(*c.content);
        // A fresh copy for each case, as apply_identity_file may change the settings it is given.
        auto s = settings;
        apply_identity_file(path, s, secrets);
        EXPECT_EQ(s, settings) << c.what;
        EXPECT_EQ(read_identity(path, secrets).value_or(Identity{}), expected) << c.what;

        // A file that couldn't be read is kept beside the new one.
        std::vector<std::string> kept;
        for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
            auto name = e.path().filename().string();
            // Only the prefix is checked; the rest of the name is left open.
            if (name.starts_with("identity.json.unreadable-")) kept.push_back(read_file(e.path()).value_or(""));
        }
        // Comparing whole lists demands exactly one copy with the original bytes.
        if (c.kept_aside) EXPECT_EQ(kept, std::vector<std::string>{*c.content}) << c.what;
        else EXPECT_TRUE(kept.empty()) << c.what;
    }
}

TEST_F(IdentityFile, AFailedWriteIsIgnored) {
    // The folder's place is taken by a file: nothing can be written there.
    std::ofstream(dir.path() / "blocked") << "x";
    auto s = settings_with("sett1111", "secret", "orvel-sett-sett-sett");
    const auto before = s;
    // The parent is a regular file, so the folder can't be created. The call must neither throw
    // nor alter the settings.
    apply_identity_file(dir.path() / "blocked" / "identity.json", s, secrets);
    EXPECT_EQ(s, before);
}

}  // namespace
}  // namespace orvel
