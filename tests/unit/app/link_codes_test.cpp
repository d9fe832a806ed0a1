/*
 * Drives the store of link codes through a test state with a fake clock and a settings folder of
 * its own. A code starts either linked at once through make, or merely asked for through
 * make_asked, and the second kind has to be confirmed before its life runs out. The tests then
 * look codes up, revoke or drop them, and compare the answers with the file, which the store reads
 * and rewrites for each change. The last tests put broken text or something that is no plain file
 * in its place and check that the store goes on with an empty list.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/link_codes.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "support/damaged_store.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

class LinkCodesTest : public ::testing::Test {
protected:
    // Each call goes through the state, so the tests hold no store of their own and see what any
    // other user of the state would see.
    LinkCodesStore& codes() { return t.state->link_codes(); }
    std::optional<LinkCodeHolder> holder(const std::string& code) { return codes().holder(code); }
    fs::path file() { return link_codes_path(t.state->settings_path); }

    // The clock has to be declared before t, because members are initialised in declaration order
    // and t is built with it. Keeping the pointer here lets a test move the state's time forward.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    test::TestState t{Settings{}, clock};
};

TEST_F(LinkCodesTest, EachPcGetsACodeOfItsOwnAndOnlyItsHashIsKept) {
    auto office = codes().make("pcoffice", "Office");
    auto laptop = codes().make("pclaptop", "Laptop");
    ASSERT_TRUE(office && laptop);
    EXPECT_NE(*office, *laptop);
    EXPECT_TRUE(office->starts_with("link-"));
    // The 5 is the length of "link-"; the constant counts only the characters after it.
    EXPECT_EQ(office->size(), 5 + k_link_code_chars);
    EXPECT_EQ(codes().linked_pc(*office), "pcoffice");
    EXPECT_EQ(codes().linked_pc(*laptop), "pclaptop");
    // Near misses on both sides: nothing, the prefix alone, one character short and one too many.
    // A lookup has to match the whole code, not a beginning of it.
    for (const std::string& wrong : std::vector<std::string>{"", "link-", office->substr(0, office->size() - 1), *office + "x"})
        EXPECT_FALSE(codes().linked_pc(wrong)) << wrong;

    auto text = read_file(file());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find(*office), std::string::npos);
    // The hash is taken over the full code with its "link-" prefix, so hashing only the part after
    // the prefix would no longer find codes already in the file.
    EXPECT_NE(text->find(sha256_hex(*office)), std::string::npos);
    // The mask leaves out the file type and special bits, and the comparison is exact: the owner
    // may read and write, and group and others have nothing.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(*parse_link_codes(*text), codes().read());
}

TEST_F(LinkCodesTest, ForgettingAMachineRevokesOnlyItsCode) {
    auto office = *codes().make("pcoffice", "Office");
    auto laptop = *codes().make("pclaptop", "Laptop");
    // The name is matched without regard to case or surrounding spaces, so "  oFFICE " finds
    // "Office".
    ASSERT_TRUE(codes().revoke("  oFFICE "));
    EXPECT_FALSE(holder(office));
    EXPECT_EQ(codes().linked_pc(laptop), "pclaptop");
    // A new code for a PC, or for a machine of the same name, takes the old one's place.
    auto again = *codes().make("pclaptop", "Laptop 2");
    EXPECT_FALSE(holder(laptop));
    // Here the PC id is new and only the name collides, again with different case, so the name
    // alone is enough to push the older code out.
    auto same_name = *codes().make("pcother", "laptop 2");
    EXPECT_FALSE(holder(again));
    EXPECT_EQ(codes().linked_pc(same_name), "pcother");
    // Four codes were made, one was revoked and two were replaced, which leaves the one for
    // pcother.
    EXPECT_EQ(codes().read().size(), 1u);
}

TEST_F(LinkCodesTest, AnAskedCodeOpensTheWelcomeUntilConfirmedOrLapsed) {
    auto linked = *codes().make("pcoffice", "Office");
    auto asked = *codes().make_asked("pcoffice");
    // Asking again leaves the code in force alone until the welcome comes.
    EXPECT_EQ(holder(asked)->pc, "pcoffice");
    EXPECT_FALSE(holder(asked)->linked);
    EXPECT_TRUE(holder(linked)->linked);

    // Confirming turns the asked code into the linked one, trims the name and drops the code that
    // was in force. The comparison with true also fails if the call returned an error instead of
    // an answer.
    ASSERT_EQ(codes().confirm("pcoffice", " Office PC "), true);
    EXPECT_TRUE(holder(asked)->linked);
    EXPECT_FALSE(holder(linked));
    EXPECT_EQ(codes().read().back().name, "Office PC");
    // Nothing is waiting for this PC any more, so a repeated confirm answers false, which is a
    // normal result and not an error.
    EXPECT_EQ(codes().confirm("pcoffice", "Office PC"), false);

    // An ask that failed, and one that nobody answered in time.
    auto failed = *codes().make_asked("pcfailed");
    ASSERT_TRUE(codes().drop_asked("pcfailed"));
    EXPECT_FALSE(holder(failed));
    auto unanswered = *codes().make_asked("pcslow");
    // The two steps pin the edge: one millisecond before the full life the code still opens, and
    // at exactly the full life it doesn't.
    clock->advance(k_asked_link_code_life_ms - 1);
    EXPECT_TRUE(holder(unanswered));
    clock->advance(1);
    EXPECT_FALSE(holder(unanswered));
    EXPECT_TRUE(holder(asked));  // a linked code has no end
    // A lapsed ask can't be revived: confirming after the end finds nothing to confirm.
    EXPECT_EQ(codes().confirm("pcslow", "Slow"), false);
}

TEST_F(LinkCodesTest, LinksMadeAtOnceAllStayInForce) {
    // Each change reads, changes and writes the whole file: without the
    // store's lock, one thread's write would drop another's new code.
    std::vector<std::string> made[8];
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this, i, &made] {
            for (int j = 0; j < 5; ++j) {
                // Ids run from i * 10 to i * 10 + 4, so thread 0 uses 0 to 4 and thread 7 uses 70
                // to 74. All 40 ids and names differ, so no code replaces another and a missing
                // one can only be a lost write.
                auto code = codes().make("pc" + std::to_string(i * 10 + j), "PC " + std::to_string(i * 10 + j));
                // Each thread appends only to its own vector, so the results need no lock of their
                // own.
                if (code) made[i].push_back(*code);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(codes().read().size(), 40u);
    for (const auto& codes_of_thread : made) {
        EXPECT_EQ(codes_of_thread.size(), 5u);
        for (const auto& code : codes_of_thread) EXPECT_TRUE(holder(code)) << code;
    }
}

TEST_F(LinkCodesTest, TheFileIsReadStrictlyAndAnUnreadableOneIsKeptAside) {
    // In order: an object instead of a list, a record without "made", a string for a boolean, a
    // repeated key, and text after the end of the list. One bad record refuses the whole text.
    const char* refused[] = {
        R"({"pc":"p"})",
        R"([{"pc":"p","name":"","hash":"h","linked":true}])",
        R"([{"pc":"p","name":"","hash":"h","linked":"yes","made":1}])",
        R"([{"pc":"p","pc":"q","name":"","hash":"h","linked":true,"made":1}])",
        R"([] x)",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_link_codes(text)) << text;
    // A key the reader doesn't know is passed over, unlike a missing or repeated one.
    EXPECT_EQ(parse_link_codes(R"([{"pc":"p","name":"n","hash":"h","linked":true,"made":1,"more":0}])")->at(0),
              (LinkCode{"p", "n", "h", true, 1}));

    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before the store reads it.
    std::ofstream(file()) << "not json";
    EXPECT_TRUE(codes().read().empty());
    auto code = *codes().make("pcoffice", "Office");
    EXPECT_EQ(codes().linked_pc(code), "pcoffice");
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(t.dir.path()))
        if (entry.path().filename().string().starts_with("link_codes.json.unreadable-")) ++kept;
    EXPECT_EQ(kept, 1u);
}

// Whatever is in the file's place, a linked PC's request gets its answer at
// once (its code opens nothing) and the next link keeps it aside.
TEST_F(LinkCodesTest, WhatIsNoFileIsPassedOverAtOnceAndKeptAsideBeforeAChange) {
    for (test::Damage damage : test::k_every_damage) {
        SCOPED_TRACE(test::damage_name(damage));
        // Files set aside in the previous round would be counted again below, so every round
        // starts without them. A folder may stand there too, hence remove_all.
        for (const auto& entry : fs::directory_iterator(t.dir.path()))
            if (entry.path().filename().string().starts_with("link_codes.json")) fs::remove_all(entry);
        test::damage_file(file(), damage, R"([{"pc":"p","name":"n","hash":"h","linked":true,"made":1}])",
                          R"([{"pc":"p","name":"n","hash":"h","linked":1,"made":1}])");
        // There are two layers in the result: the outer one is empty if the call didn't finish in
        // time, and the inner one is the store's own answer, which has to be that nobody holds
        // this code.
        auto holder = test::within_seconds([this] { return codes().holder("link-abc"); }, file());
        ASSERT_TRUE(holder) << "the read waited";
        EXPECT_EQ(*holder, std::nullopt);
        auto made = test::within_seconds([this] { return codes().make("pcoffice", "Office"); }, file());
        ASSERT_TRUE(made) << "the change waited";
        ASSERT_TRUE(*made) << made->error();
        EXPECT_EQ(codes().linked_pc(**made), "pcoffice");
        std::size_t kept = 0;
        for (const auto& entry : fs::directory_iterator(t.dir.path()))
            kept += entry.path().filename().string().starts_with("link_codes.json.unreadable-");
        EXPECT_EQ(kept, 1u);
    }
}

}  // namespace
}  // namespace orvel
