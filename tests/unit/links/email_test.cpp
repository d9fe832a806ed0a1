// The pairing details by e-mail: what the relay's "/mail" endpoint is sent,
// how its refusals read, and what a success keeps.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/files.hpp"
#include "links/email.hpp"
#include "fakes/fake_mail_relay.hpp"
#include "support/chatgpt_world.hpp"
#include "support/file_size_limit.hpp"
#include "support/run_task.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

using nlohmann::json;

// A state whose bridge address is a fake relay.
struct MailWorld {
    MailWorld() {
        t.state->client = test::loopback_client();
        // The fake relay speaks plain http on loopback.
        t.state->endpoints.allow_loopback_http = true;
        EXPECT_TRUE(t.state->settings().change([&](Settings& s) {
            s.use_bridge = true;
            // The blanks and the doubled slash are deliberate: the tests using this address also
            // show that it is tidied before "/mail" is added.
            s.bridge_url = " " + relay.base() + "//  ";
            s.pc_id = "pc123456";
            s.pc_secret = "the-pc-secret";
            s.access_code = "orvel-abcd-efgh-jkmn";
        }));
    }
    // A destructor's body runs before the members are destroyed, so the state lets go of its
    // client while the runtime and the relay still exist.
    ~MailWorld() { t.state->client.reset(); }

    // Turns the asynchronous call into a plain one: the task runs on this world's runtime and the
    // test gets its Result back.
    Result<void> send(std::string to) { return test::run_task(runtime, email_setup(links_deps(t.state), std::move(to))); }

    // Declared first, so the relay is listening before the constructor asks for its address, and
    // it is destroyed last, after the runtime and the state.
    test::FakeMailRelay relay;
    Runtime runtime{2};
    test::TestState t;
};

// MailWorld is kept apart from the fixture so that the table test below can build a new one for
// each row.
class EmailSetup : public ::testing::Test, public MailWorld {};

TEST_F(EmailSetup, SendsTheDetailsAndKeepsTheAddress) {
    // The blanks and the tab around the address must be gone both from the body sent and from the
    // address saved.
    auto sent = send("  person@example.com \t");
    ASSERT_TRUE(sent) << sent.error();
    auto seen = relay.requests();
    ASSERT_EQ(seen.size(), 1u);
    // A trailing "/" on the bridge address gives the same path as none.
    EXPECT_EQ(seen[0].path, "/mail");
    EXPECT_EQ(seen[0].secret, "the-pc-secret");
    EXPECT_EQ(seen[0].content_type, "application/json");
    // The body is compared as text, so key order counts; nlohmann::json writes keys sorted. The
    // same PC id goes out under both "id" and "pcId".
    EXPECT_EQ(seen[0].body,
              R"({"accessCode":"orvel-abcd-efgh-jkmn","id":"pc123456","pcId":"pc123456","to":"person@example.com"})");

    EXPECT_EQ(t.state->settings().snapshot().email, "person@example.com");
    auto file = read_file(t.dir.path() / "settings.json");
    ASSERT_TRUE(file);
    EXPECT_NE(file->find("\"email\": \"person@example.com\""), std::string::npos);
    // Comparing the whole list also proves that nothing else was logged at this level. The event
    // check below is looser and accepts other events beside "state-changed".
    EXPECT_EQ(t.lines("info"), std::vector<std::string>{"Emailed the setup details to person@example.com"});
    auto events = t.sink->events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e.first == "state-changed"; }));
}

// The mail went out but the address can't be saved: the answer says so, and
// the address kept before stays, in memory and on disk.
TEST_F(EmailSetup, AnAddressThatCantBeSavedIsNotKept) {
    // Gives the failed save something to preserve. Clearing the sink afterwards removes events
    // from this commit, so the none_of check below speaks only of the send.
    ASSERT_TRUE(t.state->settings().commit([](Settings& s) { s.email = "before@example.com"; }));
    const std::string file_before = *read_file(t.dir.path() / "settings.json");
    t.sink->clear();
    Result<void> sent;
    {
        // The limit is too small for the settings file, so the save fails. It lives only in this
        // block and therefore covers the send, not the checks that follow.
        test::FileSizeLimit full(16);
        sent = send("person@example.com");
    }
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with("The email went out, but the address couldn't be saved: ")) << sent.error();
    // The relay was asked once even though the call failed: sending comes before saving, which is
    // why the error says the email went out.
    EXPECT_EQ(relay.requests().size(), 1u);
    EXPECT_EQ(t.state->settings().snapshot().email, "before@example.com");
    EXPECT_EQ(*read_file(t.dir.path() / "settings.json"), file_before);
    EXPECT_TRUE(t.lines("info").empty());
    auto events = t.sink->events();
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const auto& e) { return e.first == "state-changed"; }));
}

TEST(EmailSetupFailures, ChangeNothingAndLogNothing) {
    const std::string long_text(500, 'x');
    struct Case {
        std::string name;
        // Spoils one thing in an otherwise working world. The expected request count then tells
        // where the failure arose: 0 when the bridge settings stop the call, 1 when the relay
        // refused it.
        std::function<void(MailWorld&)> arrange;
        std::string failure;
        std::size_t requests;
    };
    // The relay's message is used only when it is a string; otherwise the raw body is the error.
    // So the message 7 returns the whole JSON text, 500 letters are cut to 200, and an empty body
    // gives an empty error that still counts as a failure.
    const Case cases[] = {
        {"bridge off",
         [](MailWorld& f) { EXPECT_TRUE(f.t.state->settings().change([](Settings& s) { s.use_bridge = false; })); },
         std::string(k_email_needs_bridge), 0},
        {"no bridge address",
         [](MailWorld& f) { EXPECT_TRUE(f.t.state->settings().change([](Settings& s) { s.bridge_url = " \n"; })); },
         std::string(k_email_needs_bridge), 0},
        {"relay's own message",
         [](MailWorld& f) { f.relay.answer(400, R"({"error":{"message":"That address bounced."}})"); },
         "That address bounced.", 1},
        {"plain text cut at 200 characters",
         [&](MailWorld& f) { f.relay.answer(502, long_text, "text/plain"); }, std::string(200, 'x'), 1},
        {"message that is no text", [](MailWorld& f) { f.relay.answer(403, R"({"error":{"message":7}})"); },
         R"({"error":{"message":7}})", 1},
        {"empty body", [](MailWorld& f) { f.relay.answer(500, "", "text/plain"); }, "", 1},
    };
    for (const auto& c : cases) {
        MailWorld f;
        c.arrange(f);
        // Counted after arrange, so lines logged while preparing the row are not blamed on the
        // send.
        std::size_t lines_before = f.t.state->log().entries().size();
        auto sent = f.send("person@example.com");
        ASSERT_FALSE(sent) << c.name;
        EXPECT_EQ(sent.error(), c.failure) << c.name;
        EXPECT_EQ(f.relay.requests().size(), c.requests) << c.name;
        EXPECT_EQ(f.t.state->settings().snapshot().email, "") << c.name;
        EXPECT_EQ(f.t.state->log().entries().size(), lines_before) << c.name;
    }
}

TEST_F(EmailSetup, AnUnreachableRelaySaysSo) {
    unsigned closed_port = 0;
    {
        // Started only to obtain a port number. The server is gone at the end of the block, so
        // nothing listens there when the send tries to connect.
        test::FakeUpstream gone([](httplib::Server&) {});
        closed_port = gone.port();
    }
    EXPECT_TRUE(t.state->settings().change(
        [&](Settings& s) { s.bridge_url = fmt::format("http://127.0.0.1:{}", closed_port); }));
    auto sent = send("person@example.com");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().starts_with("Couldn't reach the bridge: could not connect")) << sent.error();
    EXPECT_EQ(t.state->settings().snapshot().email, "");
}

// The body carries the access code: it goes out over https or not at all.
TEST_F(EmailSetup, TheAccessCodeTravelsOnlyOverHttps) {
    // Withdraws the exception made in the constructor, so the relay's own http address is now
    // refused as well.
    t.state->endpoints.allow_loopback_http = false;
    const std::string relay_url = relay.base();
    // wss is refused although it is encrypted: the scheme is neither accepted nor rewritten to
    // https. The expected error quotes each address with its own scheme and "/mail" added.
    for (const std::string& bridge : {relay_url, std::string("wss://127.0.0.1:9"), std::string("ws://127.0.0.1:9")}) {
        EXPECT_TRUE(t.state->settings().change([&](Settings& s) { s.bridge_url = bridge; }));
        auto sent = send("person@example.com");
        ASSERT_FALSE(sent) << bridge;
        EXPECT_EQ(sent.error(), fmt::format("Couldn't reach the bridge: only https addresses are allowed ({}/mail)", bridge));
    }
    // The first address belongs to a running relay, so an empty list shows that the refusal came
    // before anything was sent.
    EXPECT_TRUE(relay.requests().empty());
    EXPECT_EQ(t.state->settings().snapshot().email, "");
}

TEST(EmailSetupParts, MailAddressOfTheBridge) {
    // Blanks go first, then trailing slashes, then "/mail" is added. In the second row the slashes
    // are only at the end once the blank after them is gone. The scheme is left alone.
    const std::pair<std::string, std::string> cases[] = {
        {"https://relay.example/bridge", "https://relay.example/bridge/mail"},
        {" https://relay.example/bridge/// ", "https://relay.example/bridge/mail"},
        {"wss://relay.example", "wss://relay.example/mail"},
    };
    for (const auto& [bridge, mail] : cases) EXPECT_EQ(relay_mail_url(bridge), mail) << bridge;
    // Invalid UTF-8 in a refusal is replaced, not passed on.
    EXPECT_EQ(relay_refusal_text("bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace orvel
