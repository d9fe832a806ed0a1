// gdrive.json: the strict reader, the exact writer with its sealed secrets,
// and read-change-write under the module's lock.

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/json_io.hpp"
#include "platform/secrets.hpp"
#include "links/drive_store.hpp"
#include "support/link_stores.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

using gdrive::Store;

// Binary mode keeps the bytes exactly as given, which the invalid UTF-8 case needs. An existing
// file is replaced, and the stream closes on return, so a read straight afterwards sees the whole
// text.
void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class DriveStoreTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return gdrive::drive_store_path(t.state->settings_path); }
    Store read() const { return drive->read(); }

    test::TestState t;
    // Built from the state in t, so it has to be declared after t: members are initialized in
    // declaration order and destroyed in reverse.
    std::shared_ptr<DriveStore> drive = test::drive_store(*t.state);
};

TEST_F(DriveStoreTest, PathBesideTheSettings) {
    // Only the last component is replaced, so a bare file name gives a bare file name and no
    // folder is made up.
    EXPECT_EQ(gdrive::drive_store_path("/a/b/settings.json"), std::filesystem::path("/a/b/gdrive.json"));
    EXPECT_EQ(gdrive::drive_store_path("settings.json"), std::filesystem::path("gdrive.json"));
}

TEST_F(DriveStoreTest, ReadsWhatTheFileHoldsOrTheDefaults) {
    struct Case {
        std::string name;
        std::optional<std::string> text;  // none: no file
        Store expected;
    };
    // The reader takes a file whole or not at all. Most faulty rows carry a good client_id, yet
    // the default Store is expected, not one holding "c". The 64-bit row uses 9223372036854775808,
    // one more than the largest signed 64-bit value, while -5 is in range and is kept.
    const Case cases[] = {
        {"no file", std::nullopt, {}},
        {"only a client id", R"({"client_id":"cid"})", {"cid", "", "", "", 0, ""}},
        {"every key, another order, an extra key",
         R"({"email":"e@x","expires_at":-5,"access":"a","refresh":"r","client_secret":"s","client_id":"c","extra":[1,{}]})",
         {"c", "s", "r", "a", -5, "e@x"}},
        {"refresh null", R"({"client_id":"c","refresh":null})", {}},
        {"a key twice", R"({"client_id":"c","client_id":"d"})", {}},
        {"text after the object", R"({"client_id":"c"} x)", {}},
        {"expires_at as a fraction", R"({"client_id":"c","expires_at":1.5})", {}},
        {"expires_at past 64 bits", R"({"client_id":"c","expires_at":9223372036854775808})", {}},
        {"not an object", R"(["c"])", {}},
        {"not UTF-8", "{\"client_id\":\"c\xff\"}", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        // Without this the file of the previous row would still be there, and a row without text
        // would not test a missing file.
        std::filesystem::remove(file());
        if (c.text) write_text(file(), *c.text);
        EXPECT_EQ(read(), c.expected) << c.name;
    }
}

TEST_F(DriveStoreTest, WritesSixKeysInOrderWithTheSecretsSealed) {
    // The fields are set by position: client_id, client_secret, refresh, access, expires_at,
    // email. The three secrets are distinct words, so each can be searched for in the file.
    Store store{"cid", "the-secret", "the-refresh", "the-access", 1'700'000'000'000, "e@x"};
    auto written = drive->change([&](Store& s) {
        s = store;
        return true;
    });
    ASSERT_TRUE(written) << written.error();
    // change hands back the store as written. The read after it goes through the file, so it also
    // shows that the sealed values open again to the same text.
    EXPECT_EQ(*written, store);
    EXPECT_EQ(read(), store);

    auto text = read_file(file());
    ASSERT_TRUE(text);
    for (const char* secret : {"the-secret", "the-refresh", "the-access"})
        EXPECT_EQ(text->find(secret), std::string::npos) << secret;
    // ordered_json keeps the keys in file order. Plain nlohmann::json would sort them and put
    // "access" first, hiding the order that is checked here.
    auto doc = nlohmann::ordered_json::parse(*text);
    std::vector<std::string> keys;
    for (const auto& item : doc.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "client_secret", "refresh", "access", "expires_at", "email"}));
    EXPECT_TRUE(platform::SecretProtector::is_protected(doc["refresh"].get<std::string>()));
    EXPECT_EQ(doc["client_id"], "cid");
    EXPECT_EQ(doc["expires_at"], 1'700'000'000'000);
    EXPECT_TRUE(text->starts_with("{\n  \"client_id\": \"cid\",\n")) << *text;
    EXPECT_FALSE(text->ends_with("\n"));
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Empty secrets stay empty; a value sealed for someone else reads as empty.
    JsonSecrets secrets(*t.state->secrets);
    auto empty = gdrive::drive_store_text(Store{"c", "", "", "", 0, ""}, secrets);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "{\n  \"client_id\": \"c\",\n  \"client_secret\": \"\",\n  \"refresh\": \"\",\n  \"access\": \"\",\n"
                      "  \"expires_at\": 0,\n  \"email\": \"\"\n}");
    write_text(file(), R"({"client_id":"c","refresh":"prot1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})");
    // A secret that can't be opened costs only its own field: client_id still reads as "c". A
    // malformed file, by contrast, loses everything.
    EXPECT_EQ(read(), (Store{"c", "", "", "", 0, ""}));
}

TEST_F(DriveStoreTest, APlainFileIsReadAndSealedAtTheNextWrite) {
    // Both secrets start with "plain-", so one search after the write covers them. The unknown key
    // is there to show that a rewrite does not carry it over.
    write_text(file(), R"({"client_id":"c","client_secret":"plain-secret","refresh":"plain-refresh","unknown":1})");
    EXPECT_EQ(read(), (Store{"c", "plain-secret", "plain-refresh", "", 0, ""}));
    // Only the email is changed, but the write covers the whole store. That is how secrets that
    // were read as plain text get sealed without being touched.
    auto changed = drive->change([](Store& s) {
        s.email = "e@x";
        return true;
    });
    ASSERT_TRUE(changed);
    auto text = read_file(file());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("plain-"), std::string::npos);
    EXPECT_EQ(text->find("unknown"), std::string::npos);
    EXPECT_EQ(read(), (Store{"c", "plain-secret", "plain-refresh", "", 0, "e@x"}));
}

TEST_F(DriveStoreTest, ChangesNeverUndoEachOther) {
    // Each thread adds to a different field many times; a read-change-write
    // that raced another would lose some of the other's steps.
    constexpr int k_rounds = 40;
    // The member pointer picks the field, so both threads run the same code. A failed ASSERT_TRUE
    // returns from this lambda only, ending that thread's loop and not the test.
    auto bump = [&](std::string Store::*field) {
        for (int i = 0; i < k_rounds; ++i) {
            auto r = drive->change([field](Store& s) {
                s.*field += "x";
                return true;
            });
            ASSERT_TRUE(r);
        }
    };
    std::thread a(bump, &Store::client_id);
    std::thread b(bump, &Store::email);
    a.join();
    b.join();
    Store now = read();
    // Each round appends one "x", so 40 rounds give 40 of them. One overwritten step would leave
    // 39.
    EXPECT_EQ(now.client_id, std::string(k_rounds, 'x'));
    EXPECT_EQ(now.email, std::string(k_rounds, 'x'));
}

TEST_F(DriveStoreTest, AFailedWriteIsReportedAndAChangeNotAskedForWritesNothing) {
    // Returning false means "nothing to save". That still counts as success, and no file is
    // created where there was none.
    auto untouched = drive->change([](Store&) { return false; });
    ASSERT_TRUE(untouched);
    EXPECT_FALSE(std::filesystem::exists(file()));

    // A folder in the file's place: the write can't land.
    std::filesystem::create_directories(file());
    auto failed = drive->change([](Store& s) {
        s.client_id = "c";
        return true;
    });
    ASSERT_FALSE(failed);
    // Only the start is compared, because the rest of the message gives the cause and may differ
    // between systems.
    EXPECT_TRUE(failed.error().starts_with("Couldn't save gdrive.json: ")) << failed.error();
}

}  // namespace
}  // namespace orvel
