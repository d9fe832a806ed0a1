/*
 * Checks that a SecretProtector turns text into a "prot1:" string that opens again with the same
 * key file and fails with another. Each test keeps its key file in a temporary folder of its own,
 * so a key made by one test plays no part in the next. Protecting the first non-empty value makes
 * the key, with its folder if needed; later protectors on that path have to read the same key
 * back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>
#include <thread>

#include "core/files.hpp"
#include "platform/atomic_file.hpp"
#include "platform/secrets.hpp"
#include "support/temp_dir.hpp"

namespace orvel::platform {
namespace {

// The mask drops the file type bits, so a regular file of mode 0600 gives exactly 0600. If stat
// fails, the zeroed struct gives 0, which matches none of the modes expected below.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(Secrets, ProtectedValuesComeBackAndRevealNothing) {
    test::TempDir dir;
    SecretProtector protector(dir.path() / "keys" / "secret.key");
    // An empty string can't be in this list: it comes back without the prefix, and find("") would
    // report position 0.
    for (const std::string& plain : std::vector<std::string>{"orvel-abcd-efgh-jkmn", "sk-\"quoted\"\n\x01 é", std::string(5000, 'x')}) {
        auto stored = protector.protect(plain);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_TRUE(stored->starts_with("prot1:"));
        EXPECT_EQ(stored->find(plain), std::string::npos);
        EXPECT_NE(*stored, *protector.protect(plain)) << "each protection uses a new nonce";
        auto back = protector.unprotect(*stored);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, plain);
    }
    EXPECT_EQ(mode_of(dir.path() / "keys" / "secret.key"), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "keys"), 0700u);
}

TEST(Secrets, PlainAndEmptyValuesPassThrough) {
    test::TempDir dir;
    SecretProtector protector(dir.path() / "secret.key");
    EXPECT_EQ(*protector.unprotect("orvel-plain-code-here"), "orvel-plain-code-here");
    EXPECT_EQ(*protector.unprotect(""), "");
    EXPECT_EQ(*protector.protect(""), "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "secret.key")) << "reading plain values makes no key";
}

TEST(Secrets, ValuesOfAnotherKeyOrDamagedOnesDontOpen) {
    test::TempDir dir;
    SecretProtector mine(dir.path() / "mine.key");
    SecretProtector theirs(dir.path() / "theirs.key");
    std::string stored = *theirs.protect("their secret");
    EXPECT_FALSE(mine.unprotect(stored));
    EXPECT_EQ(mine.unprotect_or_empty(stored), "");

    std::string own = *mine.protect("mine");
    std::string flipped = own;
    // The prefix takes indexes 0 to 5, so index 10 is the fifth character of the payload. Choosing
    // between two letters makes sure it changes even when it was an A already.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(mine.unprotect(flipped));
    EXPECT_FALSE(mine.unprotect("prot1:not base64!"));
    EXPECT_FALSE(mine.unprotect("prot1:"));

    SecretProtector keyless(dir.path() / "none.key");
    EXPECT_EQ(keyless.unprotect_or_empty(own), "");
}

TEST(Secrets, ADamagedKeyIsNeverReplaced) {
    test::TempDir dir;
    auto key = dir.path() / "secret.key";
    ASSERT_TRUE(write_file_atomic(key, "short", FileKind::secret));
    SecretProtector protector(key);
    EXPECT_FALSE(protector.protect("x"));
    EXPECT_EQ(*read_file(key), "short");
}

TEST(Secrets, ProtectorsStartingTogetherShareOneKey) {
    test::TempDir dir;
    auto key = dir.path() / "k" / "secret.key";
    constexpr int n = 8;
    std::vector<std::string> stored(n);
    std::vector<std::thread> threads;
    std::latch together(n);
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            together.arrive_and_wait();
            SecretProtector p(key);
            // A failed protect leaves an empty string, which opens as empty and so fails the
            // comparison after the join.
            stored[i] = p.protect("value " + std::to_string(i)).value_or("");
        });
    }
    for (auto& t : threads) t.join();
    SecretProtector reader(key);
    for (int i = 0; i < n; ++i) EXPECT_EQ(reader.unprotect_or_empty(stored[i]), "value " + std::to_string(i));
}

TEST(Secrets, UserKeyLivesInTheLocalDataFolder) {
    test::TempDir dir;
    test::ScopedEnv local("LOCALAPPDATA", nullptr);
    test::ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
    EXPECT_EQ(user_secret_key_path(), dir.path() / "com.quarn.orvel.desktop" / "secret.key");
}

}  // namespace
}  // namespace orvel::platform
