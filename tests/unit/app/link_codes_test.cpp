#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/link_codes.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

class LinkCodesTest : public ::testing::Test {
protected:
    std::optional<LinkCodeHolder> holder(const std::string& code) { return link_code_holder(*t.state, code); }
    fs::path file() { return link_codes_path(t.state->settings_path); }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    test::TestState t{Settings{}, clock};
};

TEST_F(LinkCodesTest, EachPcGetsACodeOfItsOwnAndOnlyItsHashIsKept) {
    auto office = make_link_code(*t.state, "pcoffice", "Office");
    auto laptop = make_link_code(*t.state, "pclaptop", "Laptop");
    ASSERT_TRUE(office && laptop);
    EXPECT_NE(*office, *laptop);
    EXPECT_TRUE(office->starts_with("link-"));
    EXPECT_EQ(office->size(), 5 + k_link_code_chars);
    EXPECT_EQ(linked_pc_of_code(*t.state, *office), "pcoffice");
    EXPECT_EQ(linked_pc_of_code(*t.state, *laptop), "pclaptop");
    for (const std::string& wrong : std::vector<std::string>{"", "link-", office->substr(0, office->size() - 1), *office + "x"})
        EXPECT_FALSE(linked_pc_of_code(*t.state, wrong)) << wrong;

    auto text = read_file(file());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find(*office), std::string::npos);
    EXPECT_NE(text->find(sha256_hex(*office)), std::string::npos);
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(*parse_link_codes(*text), read_link_codes(*t.state));
}

TEST_F(LinkCodesTest, ForgettingAMachineRevokesOnlyItsCode) {
    auto office = *make_link_code(*t.state, "pcoffice", "Office");
    auto laptop = *make_link_code(*t.state, "pclaptop", "Laptop");
    ASSERT_TRUE(revoke_link_codes(*t.state, "  oFFICE "));
    EXPECT_FALSE(holder(office));
    EXPECT_EQ(linked_pc_of_code(*t.state, laptop), "pclaptop");
    // A new code for a PC, or for a machine of the same name, takes the old one's place.
    auto again = *make_link_code(*t.state, "pclaptop", "Laptop 2");
    EXPECT_FALSE(holder(laptop));
    auto same_name = *make_link_code(*t.state, "pcother", "laptop 2");
    EXPECT_FALSE(holder(again));
    EXPECT_EQ(linked_pc_of_code(*t.state, same_name), "pcother");
    EXPECT_EQ(read_link_codes(*t.state).size(), 1u);
}

TEST_F(LinkCodesTest, AnAskedCodeOpensTheWelcomeUntilConfirmedOrLapsed) {
    auto linked = *make_link_code(*t.state, "pcoffice", "Office");
    auto asked = *make_asked_link_code(*t.state, "pcoffice");
    // Asking again leaves the code in force alone until the welcome comes.
    EXPECT_EQ(holder(asked)->pc, "pcoffice");
    EXPECT_FALSE(holder(asked)->linked);
    EXPECT_TRUE(holder(linked)->linked);

    ASSERT_EQ(confirm_link_code(*t.state, "pcoffice", " Office PC "), true);
    EXPECT_TRUE(holder(asked)->linked);
    EXPECT_FALSE(holder(linked));
    EXPECT_EQ(read_link_codes(*t.state).back().name, "Office PC");
    EXPECT_EQ(confirm_link_code(*t.state, "pcoffice", "Office PC"), false);

    // An ask that failed, and one that nobody answered in time.
    auto failed = *make_asked_link_code(*t.state, "pcfailed");
    ASSERT_TRUE(drop_asked_link_code(*t.state, "pcfailed"));
    EXPECT_FALSE(holder(failed));
    auto unanswered = *make_asked_link_code(*t.state, "pcslow");
    clock->advance(k_asked_link_code_life_ms - 1);
    EXPECT_TRUE(holder(unanswered));
    clock->advance(1);
    EXPECT_FALSE(holder(unanswered));
    EXPECT_TRUE(holder(asked));  // a linked code has no end
    EXPECT_EQ(confirm_link_code(*t.state, "pcslow", "Slow"), false);
}

TEST_F(LinkCodesTest, TheFileIsReadStrictlyAndAnUnreadableOneIsKeptAside) {
    const char* refused[] = {
        R"({"pc":"p"})",
        R"([{"pc":"p","name":"","hash":"h","linked":true}])",
        R"([{"pc":"p","name":"","hash":"h","linked":"yes","made":1}])",
        R"([{"pc":"p","pc":"q","name":"","hash":"h","linked":true,"made":1}])",
        R"([] x)",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_link_codes(text)) << text;
    EXPECT_EQ(parse_link_codes(R"([{"pc":"p","name":"n","hash":"h","linked":true,"made":1,"more":0}])")->at(0),
              (LinkCode{"p", "n", "h", true, 1}));

    std::ofstream(file()) << "not json";
    EXPECT_TRUE(read_link_codes(*t.state).empty());
    auto code = *make_link_code(*t.state, "pcoffice", "Office");
    EXPECT_EQ(linked_pc_of_code(*t.state, code), "pcoffice");
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(t.dir.path()))
        if (entry.path().filename().string().starts_with("link_codes.json.unreadable-")) ++kept;
    EXPECT_EQ(kept, 1u);
}

}  // namespace
}  // namespace orvel
