// Pictures for agents: the ChatGPT request and its stream, the phone's
// requests in virtual time (answered, refused, never answered), the fall-back
// between the two, and what make_image saves where.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/use_future.hpp>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "tools/pictures.hpp"
#include "support/chatgpt_world.hpp"
#include "support/temp_dir.hpp"

namespace orvel::tools {
namespace {

using nlohmann::json;

// Two pictures with different bytes, so a test can tell which one was returned or saved.
const std::string k_picture_png = base64_encode("\x89PNG one");
const std::string k_other_png = base64_encode("\x89PNG two");

// Gives the bare names in sorted order, since a directory is listed in no fixed order. With the
// error code a folder that doesn't exist counts as empty instead of throwing.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PictureRequestBody, PartsAndKeysAsTheBackendReadsThem) {
    // The type is told from the first characters of the base64 text. What is unknown, too short or
    // empty counts as PNG.
    const struct {
        std::string picture, media;
    } cases[] = {{"/9j/4AAQ", "image/jpeg"}, {"UklGRiQ", "image/webp"}, {"iVBORw0", "image/png"}, {"ab", "image/png"},
                 {"", "image/png"}};
    for (const auto& c : cases) EXPECT_EQ(picture_media_type(c.picture), c.media) << c.picture;

    // The first picture is labelled PNG but starts like a JPEG. The label and the spaces are cut
    // off and the type is worked out from the data, so it is sent as image/jpeg. The second has no
    // label and gets one.
    json body = picture_request_body("gpt-y", "a cat", {"data:image/png;base64, /9j/4AAQ \n", "UklGRiQ"}, "KEY");
    EXPECT_EQ(body.dump(),
              R"({"include":[],"input":[{"content":[{"text":"a cat","type":"input_text"},)"
              R"({"image_url":"data:image/jpeg;base64,/9j/4AAQ","type":"input_image"},)"
              R"({"image_url":"data:image/webp;base64,UklGRiQ","type":"input_image"}],"role":"user","type":"message"}],)"
              R"("instructions":"Create the picture described with the image generation tool. No text reply is needed.",)"
              R"("model":"gpt-y","parallel_tool_calls":false,"prompt_cache_key":"KEY","store":false,"stream":true,)"
              R"("tool_choice":{"type":"image_generation"},"tools":[{"size":"auto","type":"image_generation"}]})");
}

TEST(PictureFailureText, EachSentenceEndsOnce) {
    const std::string next = "The phone couldn't make it either.";
    // The full stop is added unless the text already ends in a stop, a question mark, an
    // exclamation mark or an ellipsis. "version 4.1" ends in a digit and gets one. A space at the
    // end is dropped first, and an empty text leaves the second sentence alone, without a space
    // before it.
    const struct {
        std::string first, joined;
    } cases[] = {
        {"Too many pictures", "Too many pictures. " + next},
        {"Not signed in to ChatGPT. Open Orvel Desktop and sign in.",
         "Not signed in to ChatGPT. Open Orvel Desktop and sign in. " + next},
        {"Open Orvel Desktop and sign in. ", "Open Orvel Desktop and sign in. " + next},
        {"Is ChatGPT down?", "Is ChatGPT down? " + next},
        {"Slow down!", "Slow down! " + next},
        {"ChatGPT 500 Internal Server Error: {\"detail\":\"the server\u2026",
         "ChatGPT 500 Internal Server Error: {\"detail\":\"the server\u2026 " + next},
        {"version 4.1", "version 4.1. " + next},
        {"", next},
    };
    for (const auto& c : cases) EXPECT_EQ(then_sentence(c.first, next), c.joined) << c.first;
}

// Runs the picture code directly, with the test playing the phone through the shared requests:
// polled makes the phone count as open, hand_out collects what is wanted and answer settles it.
// The clock moves only when a test moves it, so ids and file names can be predicted.
class PictureTools : public ::testing::Test {
protected:
    PictureTools() {
        // An hour from the world's start, which is longer than the time the tests let pass.
        world.sign_in_as(Tokens{"acc", "ref", "idt", "acct-1", test::k_world_start_ms + 3'600'000});
    }
    std::filesystem::path created() { return home.path() / "Orvel" / "created"; }
    // The script serves later requests too, until it is replaced.
    void draws(std::vector<std::string> pieces, int status = 200) {
        world.backend.set_script(test::CodexScript{status, "text/event-stream", std::move(pieces)});
    }
    // Blocks until there is a result, so it suits tests in which no phone has polled.
    Result<std::string> picture(std::string prompt = "a cat") {
        return world.run(make_picture(tools_deps(world.ts.state), requests, std::move(prompt), {}));
    }
    // Starts make_picture and waits until it waits for the phone.
    std::future<Result<std::string>> start_with_phone(std::string prompt = "a cat") {
        // The future leaves the test's thread free to play the phone while the coroutine runs on
        // the world's runtime.
        auto started =
            asio::co_spawn(world.runtime.executor(),
                           make_picture(tools_deps(world.ts.state), requests, std::move(prompt), {k_other_png}),
                           asio::use_future);
        // After this the request is listed and its time has started, so hand_out finds it and
        // moving the clock counts towards it.
        EXPECT_TRUE(world.clock->wait_for_sleepers(1));
        return started;
    }
    // The limit is in real seconds. A picture that doesn't come ends as a failure with its own
    // text, not as a test that hangs.
    static Result<std::string> finished(std::future<Result<std::string>>& pending) {
        if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("(still waiting)");
        return pending.get();
    }
    ToolResult image(const json& arguments) {
        return world.run(make_image(tools_deps(world.ts.state), requests, arguments));
    }

    test::ChatgptWorld world;
    test::TempDir home;
    test::ScopedEnv profile{"USERPROFILE", home.path().c_str()};
    // Shared by the coroutine and the test, which is how an answer given here reaches the waiting
    // call.
    std::shared_ptr<PictureRequests> requests = std::make_shared<PictureRequests>();
};

TEST_F(PictureTools, ChatgptDrawsTheFirstPictureOfTheStream) {
    // The model has to be one of chatgpt's and carry the flag as well: the first entry lacks the
    // flag, the second has another provider. What is sent is gpt-y, without the provider in front.
    world.ts.state->models().set_list({{"chatgpt/gpt-x", "chatgpt", false}, {"ollama/llama", "ollama", true},
                                       {"chatgpt/gpt-y", "chatgpt", true}});
    // Text before the picture is passed over, and the first of the two pictures is the answer.
    draws({test::codex_text("Here"), test::codex_picture(k_picture_png), test::codex_picture(k_other_png),
           test::codex_completed()});
    EXPECT_EQ(picture(), Result<std::string>(k_picture_png));
    auto seen = world.backend.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].head.find("POST /backend-api/codex/responses"), std::string::npos);
    EXPECT_NE(seen[0].head.find("authorization: Bearer acc"), std::string::npos) << seen[0].head;
    EXPECT_NE(seen[0].head.find("chatgpt-account-id: acct-1"), std::string::npos);
    json body = json::parse(seen[0].body);
    EXPECT_EQ(body["model"], "gpt-y");
    // The session header and the cache key in the body carry the same 16 characters, so they have
    // to be made once per request and used twice.
    EXPECT_NE(seen[0].head.find("session_id: " + body["prompt_cache_key"].get<std::string>()), std::string::npos);
    EXPECT_EQ(body["prompt_cache_key"].get<std::string>().size(), 16u);
    // Both pictures are kept on this PC, whichever is the answer.
    EXPECT_EQ(files_in(created()).size(), 2u);
}

TEST_F(PictureTools, ChatgptFailuresEndWithWhyThePhoneDidntDrawIt) {
    // No phone has polled in this test. The leading full stop belongs to the joining, since none
    // of the failures below ends with one.
    const std::string off_phone = ". Orvel isn't open on Zad's phone, so it couldn't make it there either.";
    struct Case {
        std::vector<std::string> pieces;
        int status;
        std::string failure;
    };
    // An HTTP failure gives the status and the body with its spaces squeezed. An error event gives
    // its message or, without one, a general text. A stream that ends without a picture is a
    // failure too, whether it completed or just stopped.
    const Case cases[] = {
        {{"{\"detail\":\"no   access\"}"}, 403, "ChatGPT 403 Forbidden: {\"detail\":\"no access\"}"},
        {{test::codex_event({{"type", "error"}, {"message", "Too many pictures"}})}, 200, "Too many pictures"},
        {{test::codex_event({{"type", "error"}})}, 200, "Stream error"},
        {{test::codex_event({{"type", "response.failed"}, {"response", {{"error", {{"message", "Unsafe"}}}}}})}, 200,
         "Unsafe"},
        {{test::codex_event({{"type", "response.failed"}})}, 200, "Response failed"},
        {{test::codex_text("I can't draw that."), test::codex_completed()}, 200, "ChatGPT made no picture for that"},
        // The end of the body counts as the end of the answer.
        {{"data: not json\n\n"}, 200, "ChatGPT made no picture for that"},
    };
    for (const auto& c : cases) {
        draws(c.pieces, c.status);
        EXPECT_EQ(picture(), Result<std::string>(fail(c.failure + off_phone))) << c.failure;
    }
}

TEST_F(PictureTools, WithoutTheSignInNorThePhoneTheToolSaysBoth) {
    // Signed out and without a phone, so there is nobody left to ask, and the backend must see no
    // request.
    EXPECT_TRUE(world.ts.state->settings().change([](Settings& s) { s.chatgpt.reset(); }));
    EXPECT_EQ(image({{"prompt", "a cat"}}),
              tool_failure("Not signed in to ChatGPT. Open Orvel Desktop and sign in. Orvel isn't open on Zad's "
                           "phone, so it couldn't make it there either."));
    EXPECT_TRUE(world.backend.requests().empty());
}

TEST_F(PictureTools, ThePhoneDrawsWhenItPolledWithinHalfAMinute) {
    // One millisecond inside the 30 seconds during which a poll counts, so the phone is tried
    // before ChatGPT even though both could draw.
    requests->polled(world.clock->now_ms() - 29'999);
    auto pending = start_with_phone();
    // The id is made from the time the request was added, and the clock hasn't moved since.
    json wanted = requests->hand_out(world.clock->now_ms());
    ASSERT_EQ(wanted.size(), 1u);
    EXPECT_EQ(wanted[0], json({{"id", fmt::format("p{}", world.clock->now_ms())}, {"images", {k_other_png}},
                               {"prompt", "a cat"}}));
    // Handed out once, then again only after three minutes.
    EXPECT_EQ(requests->hand_out(world.clock->now_ms() + 180'000), json::array());
    // The later times are only handed in as arguments. The clock itself stays put, so the waiting
    // call does not run out of time meanwhile.
    EXPECT_EQ(requests->hand_out(world.clock->now_ms() + 180'001).size(), 1u);
    // True means that the answer was taken; an id that isn't waiting gives nullopt.
    EXPECT_EQ(requests->answer(wanted[0]["id"], " " + k_picture_png + "\n"), std::optional<bool>(true));
    // The caller gets the phone's text untouched, with its spaces, though the picture was also
    // decoded and saved under the name checked below.
    EXPECT_EQ(finished(pending), Result<std::string>(" " + k_picture_png + "\n"));
    EXPECT_EQ(files_in(created()), std::vector<std::filesystem::path>{fmt::format("phone-{}.png", world.clock->now_ms())});
    EXPECT_TRUE(world.backend.requests().empty());
    // Answered and gone: a second answer is not taken.
    EXPECT_EQ(requests->answer(wanted[0]["id"], k_picture_png), std::nullopt);
}

TEST_F(PictureTools, APhoneThatFailsHandsOverToChatgpt) {
    requests->polled(world.clock->now_ms());
    draws({test::codex_picture(k_picture_png)});
    auto pending = start_with_phone();
    json wanted = requests->hand_out(world.clock->now_ms());
    ASSERT_EQ(wanted.size(), 1u);
    // A refusal settles the request just as a picture does, so ChatGPT is asked at once and not
    // after five minutes.
    EXPECT_EQ(requests->answer(wanted[0]["id"], fail("The phone is busy")), std::optional<bool>(true));
    EXPECT_EQ(finished(pending), Result<std::string>(k_picture_png));
    EXPECT_EQ(world.ts.lines("info"),
              std::vector<std::string>{"The phone couldn't make the picture (The phone is busy); trying this PC"});

    // And when ChatGPT fails as well, the text says the phone couldn't either.
    EXPECT_TRUE(world.ts.state->settings().change([](Settings& s) { s.chatgpt.reset(); }));
    // The phone still counts as open because the clock hasn't moved. The first request is gone, so
    // entry 0 of the new list is this one.
    auto again = start_with_phone();
    EXPECT_EQ(requests->answer(requests->hand_out(world.clock->now_ms())[0]["id"], fail("no")), std::optional<bool>(true));
    EXPECT_EQ(finished(again), Result<std::string>(fail(
                                   "Not signed in to ChatGPT. Open Orvel Desktop and sign in. The phone couldn't make "
                                   "it either.")));
}

TEST_F(PictureTools, APhoneThatNeverAnswersIsGivenFiveMinutes) {
    requests->polled(world.clock->now_ms());
    draws({test::codex_picture(k_picture_png), test::codex_completed()});
    auto pending = start_with_phone();
    std::string id = requests->hand_out(world.clock->now_ms())[0]["id"];
    // One millisecond short of the five minutes. The wait of 100 real milliseconds gives a call
    // that ended too early the time to show it.
    world.clock->advance(299'999);
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // The last millisecond completes the 300,000, and ChatGPT draws the picture.
    world.clock->advance(1);
    EXPECT_EQ(finished(pending), Result<std::string>(k_picture_png));
    EXPECT_EQ(world.ts.lines("info"),
              std::vector<std::string>{
                  "The phone couldn't make the picture (the phone didn't send the picture back in time); trying this PC"});
    // Too late: the request is gone.
    EXPECT_EQ(requests->answer(id, k_other_png), std::nullopt);
    EXPECT_EQ(requests->hand_out(world.clock->now_ms()), json::array());
}

TEST(PictureRequestList, IdsStayUniqueWithinAMillisecond) {
    // Not run here: nothing waits for an answer in this test, so the executor is just handed over.
    asio::io_context io;
    PictureRequests requests;
    auto a = requests.add("a", {}, 1000, io.get_executor());
    auto b = requests.add("b", {}, 1000, io.get_executor());
    // The time went back by one, to 999. The id stays with the last time used and counts on,
    // giving p1000-3; a later time such as 1001 starts without a number again.
    auto c = requests.add("c", {}, 999, io.get_executor());
    auto d = requests.add("d", {}, 1001, io.get_executor());
    EXPECT_EQ(a.id, "p1000");
    EXPECT_EQ(b.id, "p1000-2");
    EXPECT_EQ(c.id, "p1000-3");
    EXPECT_EQ(d.id, "p1001");
    // The answer reaches exactly the request it names; one not yet received
    // still counts when the waiter gives up at that moment.
    EXPECT_EQ(requests.answer("p1000-2", std::string("B")), std::optional<bool>(true));
    // Removing hands back an answer that had already arrived, so it isn't lost when the waiting
    // ends at the same moment. A request without one gives nullopt.
    EXPECT_EQ(requests.remove(b), std::optional<Result<std::string>>(std::string("B")));
    EXPECT_EQ(requests.remove(a), std::nullopt);
    // The requests c and d are left, and neither had been handed out before.
    EXPECT_EQ(requests.hand_out(5000).size(), 2u);
}

TEST_F(PictureTools, MakeImageChecksItsArgumentsFirst) {
    // The picture file doesn't exist either, but the complaint is about the prompt, which is
    // checked first.
    EXPECT_EQ(image({{"prompt", " \n\t "}, {"images", {"/does/not/exist"}}}), tool_failure("Say what to draw in prompt."));
    EXPECT_EQ(image({{"prompt", 7}}), tool_failure("Say what to draw in prompt."));
    // The 5 is skipped because it isn't text. The missing file ends the call before ChatGPT is
    // asked, rather than sending the prompt without it.
    auto missing = image({{"prompt", "a cat"}, {"images", {5, "/does/not/exist"}}});
    EXPECT_TRUE(missing.failed);
    EXPECT_TRUE(missing.text.starts_with("Couldn't read /does/not/exist: ")) << missing.text;
    EXPECT_TRUE(world.backend.requests().empty());
}

TEST_F(PictureTools, PicturesThatAreNoFilesOrTooLargeAreRefusedAtOnce) {
    auto pipe = home.path() / "pipe.png";
    // Opening a pipe that has no writer would normally block, so the kind of file has to be looked
    // at before it is read.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto sparse = home.path() / "huge.png";
    // Creates the empty file, since resize_file needs one that exists.
    std::ofstream{sparse};
    std::filesystem::resize_file(sparse, 10ULL * 1024 * 1024 * 1024);  // takes no room on the disk
    struct Case {
        std::string path;
        std::string error;
    };
    // The device would deliver bytes without end, and the large file would fill the memory. The
    // limit of 52428800 bytes is 50 times 1024 times 1024.
    const Case cases[] = {
        {"/dev/zero", "not a regular file"},
        {pipe.string(), "not a regular file"},
        {sparse.string(), "larger than 52428800 bytes"},
    };
    for (const auto& c : cases) {
        // Measured in real time: a read that blocks or goes through the whole file would take
        // longer than the second allowed here.
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(image({{"prompt", "a cat"}, {"images", {c.path}}}),
                  tool_failure("Couldn't read " + c.path + ": " + c.error));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.path;
    }
    EXPECT_TRUE(world.backend.requests().empty());
}

TEST_F(PictureTools, MakeImageSendsTheFilesAndSavesWhereAsked) {
    auto source = home.path() / "photo.jpg";
    // The first bytes are those of a JPEG, and the type in the request below follows from them.
    std::ofstream(source, std::ios::binary) << "\xff\xd8\xff\xe0 jpeg";
    draws({test::codex_picture(k_picture_png), test::codex_completed()});
    // Neither of the two folders exists yet; saving has to create them.
    auto target = home.path() / "new" / "folder" / "out.png";
    // The prompt is trimmed before it is sent and logged.
    EXPECT_EQ(image({{"prompt", "  restyle  "}, {"images", {source.string()}}, {"save_to", target.string()}}),
              tool_success("Saved the picture to " + target.string()));
    EXPECT_EQ(read_file(target).value_or(""), "\x89PNG one");
    json body = json::parse(world.backend.requests().at(0).body);
    EXPECT_EQ(body["input"][0]["content"][0]["text"], "restyle");
    EXPECT_EQ(body["input"][0]["content"][1]["image_url"], "data:image/jpeg;base64," + base64_encode("\xff\xd8\xff\xe0 jpeg"));
    EXPECT_EQ(world.ts.lines("in"), std::vector<std::string>{"An agent asked for a picture: restyle"});

    // Named explicitly, an existing file is replaced.
    draws({test::codex_picture(k_other_png), test::codex_completed()});
    EXPECT_FALSE(image({{"prompt", "again"}, {"save_to", target.string()}}).failed);
    EXPECT_EQ(read_file(target).value_or(""), "\x89PNG two");
}

TEST_F(PictureTools, MakeImageNeverReplacesAPictureOfTheSameMillisecond) {
    // Both calls get the same picture from this script, so the two names, not the bytes, show that
    // the first file was left alone.
    draws({test::codex_picture(k_picture_png), test::codex_completed()});
    std::string first = fmt::format("agent-{}.png", world.clock->now_ms());
    // The clock stands still, so the second picture would get the same name; it gets a -2 instead.
    std::string second = fmt::format("agent-{}-2.png", world.clock->now_ms());
    EXPECT_EQ(image({{"prompt", "one"}}), tool_success("Saved the picture to " + (created() / first).string()));
    // A blank save_to counts as not given, so the picture goes to the usual folder under a free
    // name.
    EXPECT_EQ(image({{"prompt", "two"}, {"save_to", "  "}}),
              tool_success("Saved the picture to " + (created() / second).string()));
    EXPECT_EQ(read_file(created() / first).value_or(""), "\x89PNG one");
    EXPECT_EQ(read_file(created() / second).value_or(""), "\x89PNG one");
}

TEST_F(PictureTools, AnUnreadablePictureIsReportedNotSaved) {
    // The exclamation mark isn't base64, so the picture can't be decoded.
    draws({test::codex_picture("not base64!"), test::codex_completed()});
    auto result = image({{"prompt", "a cat"}});
    EXPECT_TRUE(result.failed);
    EXPECT_TRUE(result.text.starts_with("The picture came back unreadable: ")) << result.text;
    // Looks for the agent's own file alone, whatever else may be in the folder. A folder that
    // wasn't created passes as well, as it gives no names.
    for (const auto& name : files_in(created())) EXPECT_FALSE(name.string().starts_with("agent-")) << name;
}

}  // namespace
}  // namespace orvel::tools
