// Sending files to other PCs: the texts, the progress events in virtual
// time, and whole sends into a real receiving router or a fake older PC.

#include <fstream>
#include <optional>
#include <set>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/link_codes.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "http/client.hpp"
#include "links/inbox.hpp"
#include "links/machines.hpp"
#include "links/send.hpp"
#include "platform/plain_file.hpp"
#include "support/link_stores.hpp"
#include "support/route_access.hpp"
#include "support/run_task.hpp"
#include "support/server_router.hpp"
#include "support/serving.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// A file that isn't empty shows at least 1 MB, so 10 bytes give "1 MB". Halves go to the even
// number: 2,621,440 bytes are 2.5 MB and give "2 MB", while 3,670,016 are 3.5 MB and give "4 MB".
// The unit is chosen from the bytes before rounding, so one byte under 1 GB still reads "1024 MB".
TEST(SendTexts, SizeTexts) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases{
        {0, "0 MB"},           {10, "1 MB"},          {2'621'440, "2 MB"},       {3'670'016, "4 MB"},
        {734'003'200, "700 MB"}, {1'073'741'823, "1024 MB"}, {1'073'741'824, "1.0 GB"}, {1'610'612'736, "1.5 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(SendTexts, NamesArePercentEncodedByteForByte) {
    EXPECT_EQ(percent_encode("my file.txt"), "my%20file.txt");
    EXPECT_EQ(percent_encode("A-z_0.9~"), "A-z_0.9~");
    // The accented letter is two bytes in UTF-8 and becomes two escapes. Characters with a meaning
    // in a query or a path, such as &, =, + and /, are escaped as well.
    EXPECT_EQ(percent_encode("caf\xc3\xa9&x=1+2/"), "caf%C3%A9%26x%3D1%2B2%2F");
}

// A file in a temporary folder, with a virtual clock and recorded events.
class UploadBodyTest : public ::testing::Test {
protected:
    UploadBodyTest() : t(Settings{}, clock) {}

    // The announced size is given apart from the bytes, so a test can let the file on disk be
    // longer than what was promised. The check on opening is an EXPECT because an ASSERT can't be
    // used in a function that returns a value.
    std::shared_ptr<UploadBody> body_for(const std::string& bytes, std::uint64_t announced) {
        fs::path path = dir.path() / "f.bin";
        std::ofstream(path, std::ios::binary) << bytes;
        auto opened = platform::open_plain_file(path);
        EXPECT_TRUE(opened);
        return std::make_shared<UploadBody>(t.state->clock, links_deps(t.state).events, "Office", "f.bin", announced,
                                            std::move(opened->reader));
    }

    // Pulls every piece, moving the clock by `step_ms` before each pull.
    std::vector<std::size_t> pull_all(std::shared_ptr<UploadBody> body, std::int64_t step_ms) {
        std::vector<std::size_t> pieces;
        // The limit of 1000 pulls keeps a body that never ends from hanging the test. The longest
        // body here needs far fewer.
        for (int i = 0; i < 1000; ++i) {
            clock->advance(step_ms);
            auto piece = test::run_task(runtime, body->next());
            EXPECT_TRUE(piece);
            // There are two ways out: a failed read, which the line above has already recorded,
            // and an empty optional, which is the normal end of the body.
            if (!piece || !*piece) break;
            pieces.push_back((*piece)->size());
        }
        return pieces;
    }

    std::vector<nlohmann::ordered_json> progress() {
        std::vector<nlohmann::ordered_json> out;
        // Other events may reach the same sink, so only the progress ones are kept, in the order
        // they were sent. Each call builds a new list, which means a test sees the events up to
        // that moment.
        for (auto& [event, payload] : t.sink->events())
            if (event == "peer-progress") out.push_back(payload);
        return out;
    }

    Runtime runtime{2};
    test::TempDir dir;
    // The clock has to be declared before t, whose constructor takes it. The bodies read the time
    // from the same object that pull_all moves.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    test::TestState t;
};

TEST_F(UploadBodyTest, AnEmptyFileEndsAtOnceWithoutAnEvent) {
    EXPECT_TRUE(pull_all(body_for("", 0), 1000).empty());
    EXPECT_TRUE(progress().empty());
}

TEST_F(UploadBodyTest, AFileReadInOneGoGivesExactlyOneEvent) {
    // With a step of 0 the clock stands still, so the 300 ms rule can't cause an event and the one
    // that comes is the event for the end.
    auto pieces = pull_all(body_for(std::string(1'048'576, 'a'), 1'048'576), 0);
    EXPECT_EQ(pieces, std::vector<std::size_t>{1'048'576});
    ASSERT_EQ(progress().size(), 1u);
    EXPECT_EQ(progress()[0].dump(), R"({"file":"f.bin","sent":1048576,"size":1048576,"to":"Office"})");
}

TEST_F(UploadBodyTest, EventsComeOnlyAfterMoreThan300msAndAtTheEnd) {
    const std::uint64_t size = 5 * 1'048'576 + 10;
    // 150 ms per piece: an event every third piece (300 ms is not yet "more
    // than 300 ms"), and one for the last.
    auto pieces = pull_all(body_for(std::string(size, 'b'), size), 150);
    // Five full pieces and one of 10 bytes are pulled at 150, 300, 450, 600, 750 and 900 ms. The
    // third piece brings an event at 450 ms. The sixth is 450 ms after that and is also the last,
    // yet it gives one event and not two.
    EXPECT_EQ(pieces.size(), 6u);
    std::vector<std::uint64_t> sent;
    for (auto& event : progress()) sent.push_back(event["sent"].get<std::uint64_t>());
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{3 * 1'048'576, size}));
}

TEST_F(UploadBodyTest, AFileThatGrewIsSentOnlyUpToTheAnnouncedSize) {
    auto body = body_for(std::string(3 * 1'048'576, 'c'), 1'500'000);
    auto pieces = pull_all(body, 0);
    // The file holds 3,145,728 bytes but 1,500,000 were announced, so the second piece is cut to
    // 451,424 bytes and the rest of the file is left out.
    EXPECT_EQ(pieces, (std::vector<std::size_t>{1'048'576, 1'500'000 - 1'048'576}));
    EXPECT_EQ(body->sent(), 1'500'000u);
    ASSERT_FALSE(progress().empty());
    EXPECT_EQ(progress().back()["sent"], 1'500'000);
}

// Several pieces come from one read of the file: the announced size still
// ends the body where it falls, at the edge of a read or past it, and the
// last piece handed over still gives the last event.
TEST_F(UploadBodyTest, TheAnnouncedSizeEndsTheBodyWhereverItFallsAmongTheReads) {
    const std::uint64_t mib = 1'048'576;
    const std::uint64_t per_read = k_pieces_per_read * mib;
    // The four sizes end one byte before the edge of a read, on it, one byte past it, and a whole
    // piece and 7 bytes past it. The file is 3 MiB longer than one read, so it is the announced
    // size that ends the body each time.
    for (std::uint64_t announced : {per_read - 1, per_read, per_read + 1, per_read + mib + 7}) {
        SCOPED_TRACE(announced);
        // The sink outlives a round, and without this the check on the last event could be met by
        // an event of the round before.
        t.sink->clear();
        auto body = body_for(std::string(static_cast<std::size_t>(per_read + 3 * mib), 'd'), announced);
        auto pieces = pull_all(body, 0);
        std::uint64_t total = 0;
        for (auto size : pieces) {
            // An empty piece must not be handed over, even when the announced size falls exactly
            // where a read ends.
            EXPECT_GT(size, 0u);
            EXPECT_LE(size, mib);
            total += size;
        }
        EXPECT_EQ(total, announced);
        // This is a division rounded up: one byte past the read costs one more piece, while one
        // byte less leaves the count as it was with a shorter last piece.
        EXPECT_EQ(pieces.size(), (announced + mib - 1) / mib);
        ASSERT_FALSE(progress().empty());
        EXPECT_EQ(progress().back()["sent"], announced);
    }
}

// The sending side with a real client, and a receiving PC on loopback.
class SendTest : public ::testing::Test {
protected:
    // HOME is changed before the two states are built, because home and home_env are declared
    // ahead of them. The receiver's Inbox then lies in the temporary folder, where inbox() looks
    // for it.
    SendTest() : home_env("HOME", home.path().c_str()), profile_env("USERPROFILE", nullptr) {
        sender.state->client = http::build_http_client();
        EXPECT_TRUE(receiver.state->settings().change([](Settings& s) { s.access_code = "orvel-recv-code-aaaa"; }));
        std::vector<http::Route> routes{
            {"POST", "/v1/orvel/inbox",
             [d = links_deps(receiver.state)](http::Request r) { return post_inbox(d, std::move(r)); }, http::k_json_body},
            {"POST", "/v1/orvel/inbox/stream",
             [d = links_deps(receiver.state)](http::Request r) { return post_inbox_stream(d, std::move(r)); },
             {http::BodyUse::stream, true}},
            {"GET", "/v1/orvel/peer/hello",
             [](http::Request) -> Task<http::Reply> { co_return http::text_response(200, "hello"); }},
        };
        served = std::make_unique<testing::ServedRouter>(testing::make_server_router(receiver.state, testing::with_program_access(receiver.state, std::move(routes))));
        // The sender's id must be the one the link code is made for on the next line, and it comes
        // back later in the device id "orvel-pc-pcsender1".
        EXPECT_TRUE(sender.state->settings().change([](Settings& s) { s.pc_id = "pcsender1"; }));
        link_code = *receiver.state->link_codes().make("pcsender1", "Sender");
    }
    // A destructor's body runs before its members are destroyed, so the client is let go while the
    // runtime and both states are still there.
    ~SendTest() override { sender.state->client.reset(); }

    fs::path file(const std::string& name, std::uint64_t size) {
        fs::path path = files.path() / name;
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        return path;
    }
    // The sender knows the receiver by `name`, with the link code the receiver gave it unless told otherwise.
    void know(const std::string& name, std::uint16_t port, std::optional<std::string> code = std::nullopt) {
        // This ASSERT only leaves the helper and not the test that called it, though the test is
        // still marked as failed.
        ASSERT_TRUE(sender_machines->add(*sender.state->clock, sender.state->log(), name, "127.0.0.1:" + std::to_string(port), code.value_or(link_code)));
    }
    Result<std::string> send(const std::string& name, const fs::path& path, bool print = false) {
        // The call returns when the whole send is over, so a test can look at the receiver's
        // folder right after it.
        return test::run_task(runtime, send_file_to_machine(sender_deps(), name, path.string(), print));
    }
    fs::path inbox() { return home.path() / "Documents" / "Orvel" / "Inbox"; }

    Runtime runtime{2};
    test::TempDir home;
    test::TempDir files;
    test::ScopedEnv home_env;
    test::ScopedEnv profile_env;
    test::TestState sender;
    test::TestState receiver;
    // What the sending side works with, built when used (the client is set by then).
    LinksDeps sender_deps() const { return links_deps(sender.state, {.machines = sender_machines}); }
    // Both stores are made from states declared above them, so they have to stay below sender and
    // receiver.
    std::shared_ptr<MachinesStore> sender_machines = test::machines_store(*sender.state);
    std::shared_ptr<MachinesStore> receiver_machines = test::machines_store(*receiver.state);
    std::unique_ptr<testing::ServedRouter> served;
    std::string link_code;
};

TEST_F(SendTest, AFileIsStreamedIntoTheOtherInbox) {
    know("Office", served->port());
    fs::path path = file("big file.bin", 3 * 1'048'576 + 5);
    // The name is found despite the spaces and the small letter, and the texts then use the name
    // as it was stored.
    auto sent = send(" office ", path);
    ASSERT_TRUE(sent) << sent.error();
    fs::path saved = inbox() / "big file.bin";
    EXPECT_EQ(*sent, "Sent big file.bin to Office, saved as " + saved.string());
    EXPECT_EQ(fs::file_size(saved), 3u * 1'048'576 + 5);
    EXPECT_EQ(sender.lines("info").back(), "Sending big file.bin (3 MB) to Office");
    // Three full pieces and 5 bytes make 3,145,733, and the last event has to show that number as
    // both sent and size.
    auto events = sender.sink->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().second.dump(),
              R"({"file":"big file.bin","sent":3145733,"size":3145733,"to":"Office"})");
}

TEST_F(SendTest, FailuresAreTheirOwnTexts) {
    // This must run before the first know(), as the text depends on the list of machines being
    // empty.
    EXPECT_EQ(send("Office", file("a.txt", 3)).error(), "No machine called \"Office\". Known machines: none yet");
    know("Office", served->port(), "wrong-code");
    // Nobody listens on port 1 of loopback.
    know("Gone", 1);
    auto missing = send("Office", files.path() / "nope.txt");
    EXPECT_TRUE(missing.error().starts_with("Couldn't read " + (files.path() / "nope.txt").string() + ": "))
        << missing.error();
    // The other PC's advice is for its own phone; here the person is told
    // what they can do from this PC.
    auto refused = send("Office", file("a.txt", 3));
    EXPECT_EQ(refused.error(), "Office refused the file: Inbox: wrong access code. Link the two PCs from Other PCs in "
                               "Orvel Desktop, then send it again.");
    auto stopped = send("Gone", file("b.txt", 3));
    EXPECT_TRUE(stopped.error().starts_with("Sending b.txt to Gone stopped (")) << stopped.error();
    EXPECT_TRUE(stopped.error().ends_with("). Is Orvel Desktop running there?")) << stopped.error();
    // The refused file must leave nothing behind in the Inbox, not even an empty file.
    EXPECT_FALSE(fs::exists(inbox() / "a.txt"));
}

// A PC the phone added holds that PC's access code, which its Inbox takes.
TEST_F(SendTest, APcThePhoneAddedTakesTheFile) {
    // This is the access code the fixture set on the receiver, used in place of the link code made
    // for the sender.
    know("Laptop", served->port(), "orvel-recv-code-aaaa");
    auto sent = send("Laptop", file("notes.txt", 5));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, "Sent notes.txt to Laptop, saved as " + (inbox() / "notes.txt").string());
}

// A file the other PC saved but couldn't print was not refused: the text
// says it arrived, where, and why it wasn't printed.
TEST_F(SendTest, AFileSavedButNotPrintedSaysBoth) {
    know("Office", served->port());
    auto sent = send("Office", file("tool.exe", 3), true);
    // The result is an error although the file arrived, so a caller can't take a failed result to
    // mean that nothing was saved.
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Sent tool.exe to Office, saved as " + (inbox() / "tool.exe").string() +
                                ", but it wasn't printed: Only PDFs, text, pictures and office documents can be "
                                "printed from here.");
    EXPECT_TRUE(fs::exists(inbox() / "tool.exe"));
}

TEST_F(SendTest, EachPcIsADeviceOfItsOwnThereAndForgettingItEndsItsSending) {
    // A second PC, linked with the receiver too.
    test::TestState second;
    auto second_machines = test::machines_store(*second.state);
    second.state->client = http::build_http_client();
    EXPECT_TRUE(second.state->settings().change([](Settings& s) { s.pc_id = "pcsender2"; }));
    ASSERT_TRUE(second_machines->add(*second.state->clock, second.state->log(), "Office", "127.0.0.1:" + std::to_string(served->port()),
                            *receiver.state->link_codes().make("pcsender2", "Second")));
    know("Office", served->port());
    // Each PC goes by its own name, as two PCs of one person do.
    auto send_from = [&](test::TestState& from, const std::string& name) {
        // The name in the environment must hold until the send is finished, so the guard lives to
        // the end of the lambda. Both PCs share this process and so have to take turns.
        test::ScopedEnv as("COMPUTERNAME", from.state == sender.state ? "PC-1" : "PC-2");
        auto machines = from.state == sender.state ? sender_machines : second_machines;
        return test::run_task(runtime,
                              send_file_to_machine(links_deps(from.state, {.machines = machines}), "Office", file(name, 3).string(), false));
    };
    ASSERT_TRUE(send_from(sender, "1.txt"));
    ASSERT_TRUE(send_from(second, "2.txt"));
    auto devices = receiver.state->devices().list();
    // A set is compared, so the order in which the receiver lists its devices doesn't matter.
    std::set<std::pair<std::string, std::string>> listed;
    for (const auto& d : devices) listed.emplace(d.id, d.name);
    EXPECT_EQ(listed, (std::set<std::pair<std::string, std::string>>{{"orvel-pc-pcsender1", "PC-1"},
                                                                      {"orvel-pc-pcsender2", "PC-2"}}));
    // A long PC id is cut so that the device id, prefix included, is exactly at the limit.
    EXPECT_EQ(peer_device_id(std::string(80, 'p')).size(), k_peer_device_id_limit);

    // Unlinking one in Devices blocks only that one.
    ASSERT_TRUE(receiver.state->devices().forget("orvel-pc-pcsender1"));
    auto blocked = send_from(sender, "3.txt");
    // The link code is still good here, and the refusal speaks of the unlinked device and not of a
    // wrong code. The second PC's send below shows that the block is for one device.
    EXPECT_EQ(blocked.error(), "Office refused the file: This device was unlinked from this PC. Link the two PCs from "
                               "Other PCs in Orvel Desktop, then send it again.");
    ASSERT_TRUE(send_from(second, "4.txt"));
    // Forgetting the second PC on the receiver takes its code back.
    ASSERT_TRUE(receiver_machines->forget(*receiver.state->clock, receiver.state->log(), receiver.state->link_codes(), "second"));
    auto forgotten = send_from(second, "5.txt");
    EXPECT_TRUE(forgotten.error().starts_with("Office refused the file: Inbox: wrong access code")) << forgotten.error();
    EXPECT_FALSE(fs::exists(inbox() / "5.txt"));
    // The fixture's destructor only knows the sender's client, so this PC's client is let go here.
    second.state->client.reset();
}

TEST_F(SendTest, AnOlderPcGetsTheOneShotRouteUpTo40MiB) {
    httplib::Server old;
    std::string got;
    old.Post("/v1/orvel/inbox", [&](const httplib::Request& r, httplib::Response& res) {
        got = r.body;
        res.set_content(R"({"ok":true})", "application/json");
    });
    // The 405 is how a PC without the streaming route answers, and it sends the file to the
    // one-shot route above.
    old.Post("/v1/orvel/inbox/stream", [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
    int port = old.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { old.listen_after_bind(); });
    know("Old", static_cast<std::uint16_t>(port));
    auto sent = send("Old", file("n.txt", 3), true);
    fs::path too_big = files.path() / "big.bin";
    std::ofstream(too_big).close();
    // Resizing gives the file its length without writing 40 MiB, and one byte over the limit is
    // enough to be refused.
    fs::resize_file(too_big, k_fallback_send_limit + 1);
    auto refused = send("Old", too_big);
    // The server is stopped and its thread joined before the first ASSERT. An ASSERT that fails
    // returns at once, and destroying a thread that wasn't joined would end the whole program.
    // After the join, got can also be read without a lock.
    old.stop();
    serving.join();
    ASSERT_TRUE(sent) << sent.error();
    // The old PC's reply has no path in it, so the text says "its inbox" where a path would stand.
    EXPECT_EQ(*sent, "Sent n.txt to Old, saved as its inbox and sent to its printer");
    // The data is the base64 form of the three x bytes that file() wrote. That got still holds
    // this body after the second send shows the big file never reached the route.
    EXPECT_EQ(got, R"({"data":"eHh4","name":"n.txt","print":true})");
    EXPECT_EQ(refused.error(), "Update Orvel Desktop on Old to send it files this big.");
}

TEST_F(SendTest, SendFilesGoesOnPastAFailure) {
    know("Office", served->port());
    // The second file is never created, so its failure stands between two sends that must both
    // succeed. The texts come back in the order of the paths.
    std::vector<std::string> paths{file("1.txt", 1).string(), (files.path() / "2.txt").string(),
                                   file("3.txt", 1).string()};
    auto texts = test::run_task(runtime, send_files(sender_deps(), "Office", paths));
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_TRUE(texts[0].starts_with("Sent 1.txt to Office")) << texts[0];
    EXPECT_TRUE(texts[1].starts_with("Couldn't read " + paths[1])) << texts[1];
    EXPECT_TRUE(texts[2].starts_with("Sent 3.txt to Office")) << texts[2];
}

TEST_F(SendTest, LinkedPcsProbesEveryMachine) {
    know("Office", served->port());
    know("Gone", 1);
    auto listed = test::run_task(runtime, linked_pcs(sender_deps()));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(linked_pc_json(listed[0]).dump(), R"({"name":"Office","online":true})");
    // A machine that can't be reached stays in the list as offline, and the order is that in which
    // the machines were added.
    EXPECT_EQ(linked_pc_json(listed[1]).dump(), R"({"name":"Gone","online":false})");
}

}  // namespace
}  // namespace orvel
