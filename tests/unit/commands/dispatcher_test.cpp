// The dispatcher: which names are commands and how they run, the argument
// readers' texts, and one answer per call.

#include <gtest/gtest.h>

#include "commands/arguments.hpp"
#include "unit/commands/command_fixture.hpp"

namespace orvel {
namespace {

using test::Answers;
using Json = nlohmann::json;

// Every command of the window, with how each runs.
const std::vector<std::pair<std::string, CommandKind>> k_commands = {
    {"get_state", CommandKind::in_place},        {"save_settings", CommandKind::in_place},
    {"pair_qr", CommandKind::in_place},          {"my_devices", CommandKind::in_place},
    {"picture_data", CommandKind::in_place},     {"open_folder", CommandKind::in_place},
    {"approvals_waiting", CommandKind::in_place}, {"approvals_reply", CommandKind::in_place},
    {"install_update", CommandKind::in_place},   {"set_model_enabled", CommandKind::in_place},
    {"new_access_code", CommandKind::in_place},  {"chatgpt_sign_out", CommandKind::in_place},
    {"gdrive_status", CommandKind::in_place},    {"gdrive_save_client", CommandKind::in_place},
    {"gdrive_sign_out", CommandKind::in_place},  {"get_logs", CommandKind::in_place},
    {"clear_logs", CommandKind::in_place},       {"set_autostart", CommandKind::in_place},
    {"twofa_setup", CommandKind::in_place},      {"twofa_enable", CommandKind::in_place},
    {"twofa_disable", CommandKind::in_place},    {"remove_device", CommandKind::in_place},
    {"peer_requests", CommandKind::in_place},    {"forget_pc", CommandKind::in_place},
    {"unlink_device", CommandKind::in_place},    {"list_pictures", CommandKind::in_place},
    {"account_sign_out", CommandKind::in_place}, {"chatgpt_sign_in", CommandKind::task},
    {"gdrive_sign_in", CommandKind::task},       {"peers_scan", CommandKind::task},
    {"peer_link", CommandKind::task},            {"peer_answer", CommandKind::task},
    {"email_setup", CommandKind::task},          {"linked_pcs", CommandKind::task},
    {"send_files", CommandKind::task},           {"inbox_folder", CommandKind::in_place},
    {"open_in_claude", CommandKind::blocking_job}, {"my_chat_put", CommandKind::blocking_job},
    {"claude_desktop_chats", CommandKind::blocking_job}, {"active_chats", CommandKind::blocking_job},
    {"chat_history", CommandKind::blocking_job}, {"claude_desktop_history", CommandKind::blocking_job},
    {"cli_chats", CommandKind::blocking_job},    {"cli_chat_history", CommandKind::blocking_job},
    {"cli_say", CommandKind::blocking_job},      {"my_chats", CommandKind::blocking_job},
    {"my_chat", CommandKind::blocking_job},      {"pick_folder", CommandKind::blocking_job},
    {"pick_files", CommandKind::blocking_job},   {"pick_picture", CommandKind::blocking_job},
    {"ai_apps", CommandKind::blocking_job},
    {"check_update", CommandKind::task},         {"download_update", CommandKind::task},
    {"test_connection", CommandKind::task},      {"install_ollama", CommandKind::task},
    {"set_keep_running", CommandKind::blocking_job},
    {"refresh_models", CommandKind::task},       {"desktop_ask", CommandKind::task},
    {"account_sign_in", CommandKind::task},      {"save_text", CommandKind::task},
};

// Adds nothing to the fixture but a suite name. The tests run the program's own table, `commands`,
// on a fresh state each time.
class Dispatcher : public test::CommandFixture {};

// Goes from the list above to the table, so a new command needs a row there and a higher count
// here. The kind matters to callers: an in-place command has answered when invoke_handler returns,
// while the others may answer later.
TEST_F(Dispatcher, KnowsItsCommandsByExactNameAndKind) {
    for (const auto& [name, kind] : k_commands) {
        // Must stop the test on a miss, since the next line reads through the optional.
        ASSERT_TRUE(command_kind(commands, name).has_value()) << name;
        EXPECT_EQ(*command_kind(commands, name), kind) << name;
    }
    EXPECT_EQ(k_commands.size(), 60u);
}

TEST_F(Dispatcher, OtherNamesAreNotFound) {
    // Near misses of a real name: other case, a trailing space, an empty name. Names are neither
    // trimmed nor folded, and the error repeats them as given.
    std::vector<std::string> names = {"Get_State", "get_state ", "GET_STATE", "", "plugin", "ping pong"};
    for (const auto& name : names) {
        Answers answers;
        // An unknown name gives false, but the caller still gets its one answer, and before the
        // return; hence the count is checked without waiting.
        EXPECT_FALSE(invoke_handler(commands, context, name, Json::object(), answers.reply())) << name;
        ASSERT_EQ(answers.count(), 1u) << name;
        ASSERT_FALSE(answers.got[0]) << name;
        EXPECT_EQ(answers.got[0].error(), "Command " + name + " not found");
    }
}

// The PC link commands answer from the links module: no machines known yet.
TEST_F(Dispatcher, LinkedPcsSendingAndTheInbox) {
    // linked_pcs and send_files are tasks, so their answers are waited for; inbox_folder further
    // down runs in place and is checked at once.
    Answers listed;
    EXPECT_TRUE(invoke_handler(commands, context, "linked_pcs", Json::object(), listed.reply()));
    ASSERT_TRUE(listed.wait_for(1));
    ASSERT_TRUE(listed.got[0]);
    EXPECT_EQ(listed.got[0]->dump(), "[]");

    Answers sent;
    // The two paths in braces become a JSON array, not a key and a value: nlohmann makes an object
    // only when each element is itself a pair led by a string.
    EXPECT_TRUE(invoke_handler(commands, context, "send_files", {{"name", "Work"}, {"paths", {"/a.txt", "/b.txt"}}},
                               sent.reply()));
    ASSERT_TRUE(sent.wait_for(1));
    ASSERT_TRUE(sent.got[0]);
    // An unknown machine doesn't fail the call. The answer holds one text for each path, so two
    // files give two texts.
    ASSERT_EQ(sent.got[0]->size(), 2u) << sent.got[0]->dump();
    for (const auto& text : *sent.got[0])
        EXPECT_NE(text.get<std::string>().find("No machine called \"Work\". Known machines: none yet"),
                  std::string::npos) << text;

    Answers inbox;
    EXPECT_TRUE(invoke_handler(commands, context, "inbox_folder", Json::object(), inbox.reply()));
    ASSERT_EQ(inbox.count(), 1u);
    ASSERT_TRUE(inbox.got[0]);
    EXPECT_TRUE(inbox.got[0]->get<std::string>().ends_with("Inbox")) << inbox.got[0]->dump();
}

// All of these commands run in place, so call can insist on an answer before the return.
TEST_F(Dispatcher, ArgumentErrorsUseTheShellsTexts) {
    struct Case {
        std::string command;
        Json args;
        std::string text;
    };
    // The cases go from the payload inwards: a key that is absent, a payload of bytes, a value of
    // the wrong type, then a patch of the wrong shape. A list is accepted as a form of Patch but
    // has to have 12 elements, so two give a length error. With only `port` set, the missing field
    // named is `openai_key`. An empty array as the payload reads as one without the key.
    const std::vector<Case> cases = {
        {"approvals_reply", {{"id", "a1"}}, "command approvals_reply missing required key allow"},
        {"approvals_reply", Json::binary({1, 2}),
         "command approvals_reply expected a value for key id but the IPC call used a bytes payload"},
        {"approvals_reply", {{"id", "a1"}, {"allow", "yes"}},
         "invalid args `allow` for command `approvals_reply`: invalid type: string \"yes\", expected a boolean"},
        {"picture_data", {{"name", 5}},
         "invalid args `name` for command `picture_data`: invalid type: integer `5`, expected a string"},
        {"save_settings", {{"patch", "x"}},
         "invalid args `patch` for command `save_settings`: invalid type: string \"x\", expected struct Patch"},
        {"save_settings", {{"patch", Json::array({8787, "k"})}},
         "invalid args `patch` for command `save_settings`: invalid length 2, expected struct Patch with 12 elements"},
        {"save_settings", {{"patch", {{"port", 8787}}}},
         "invalid args `patch` for command `save_settings`: missing field `openai_key`"},
        {"set_autostart", Json::array(), "command set_autostart missing required key on"},
    };
    for (const auto& c : cases) {
        // Taken anew for each case, to show that a refused call leaves the settings as they were.
        auto before = t.state->settings().snapshot();
        auto answer = call(c.command, c.args);
        ASSERT_FALSE(answer) << c.command;
        EXPECT_EQ(answer.error(), c.text);
        EXPECT_EQ(t.state->settings().snapshot(), before);
    }
    // Refused arguments also send no event to the window and leave no log entry, checked once over
    // all the cases.
    EXPECT_EQ(state_changes(), 0);
    EXPECT_TRUE(t.state->log().entries().empty());
}

// Needs no fixture: the readers work on a CommandCall alone, whose name "c" turns up in the error
// texts.
TEST(ArgumentReaders, ReadTheirTypesAndNothingElse) {
    CommandCall call{"c",
                     {{"n", 7}, {"neg", -1}, {"t", "x"}, {"null", nullptr}, {"list", {"a", "b"}}, {"bad_list", {"a", 1}}}};
    EXPECT_EQ(*arg_unsigned(call, "n"), 7u);
    // A negative number is a wrong value, while text is a wrong type, and the two messages differ
    // accordingly.
    EXPECT_EQ(arg_unsigned(call, "neg").error(), "invalid args `neg` for command `c`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(arg_unsigned(call, "t").error(), "invalid args `t` for command `c`: invalid type: string \"x\", expected u64");
    // A missing key and an explicit null both read as no value. A value of another type is still
    // an error, as the number `n` shows below.
    EXPECT_EQ(*arg_optional_text(call, "missing"), std::nullopt);
    EXPECT_EQ(*arg_optional_text(call, "null"), std::nullopt);
    EXPECT_EQ(*arg_optional_text(call, "t"), std::optional<std::string>("x"));
    EXPECT_FALSE(arg_optional_text(call, "n"));
    EXPECT_EQ(*arg_texts(call, "list"), (std::vector<std::string>{"a", "b"}));
    // One wrong element fails the whole list, and the message names that element, not its place in
    // the list.
    EXPECT_EQ(arg_texts(call, "bad_list").error(),
              "invalid args `bad_list` for command `c`: invalid type: integer `1`, expected a string");
    // arg_value hands over the JSON as it is, with no check of its type.
    EXPECT_EQ(*arg_value(call, "list"), Json({"a", "b"}));
    EXPECT_EQ(arg_text(call, "missing").error(), "command c missing required key missing");
}

TEST_F(Dispatcher, ATaskAnswersAfterTheDispatcherReturned) {
    // The arguments of a task are read inside it: the missing key is
    // answered from the task, not by invoke_handler.
    std::mutex gate;
    // Locked before the handler is posted, so the handler blocks on it and holds up the executor.
    // The peer_link task then queues behind it, which makes the zero count below certain and not a
    // matter of timing.
    gate.lock();
    asio::post(runtime.executor(), [&gate] { std::lock_guard held(gate); });
    Answers answers;
    EXPECT_TRUE(invoke_handler(commands, context, "peer_link", {{"pc", "abc"}}, answers.reply()));
    EXPECT_EQ(answers.count(), 0u);
    // Lets the posted handler finish, and the task can run. The mutex is released by the thread
    // that locked it, as std::mutex requires.
    gate.unlock();
    ASSERT_TRUE(answers.wait_for(1));
    ASSERT_FALSE(answers.got[0]);
    EXPECT_EQ(answers.got[0].error(), "command peer_link missing required key reach");
}

TEST_F(Dispatcher, OverlappingTasksEachAnswerOnce) {
    // Two links to a loopback port where nothing listens: both fail, each once.
    Answers first, second;
    Json args = {{"reach", "127.0.0.1:9"}, {"pc", "somepc"}};
    invoke_handler(commands, context, "peer_link", args, first.reply());
    invoke_handler(commands, context, "peer_link", args, second.reply());
    ASSERT_TRUE(first.wait_for(1));
    ASSERT_TRUE(second.wait_for(1));
    // Gives a second answer time to arrive; wait_for returns at the first and couldn't show one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(second.count(), 1u);
    EXPECT_FALSE(first.got[0]);
    EXPECT_FALSE(second.got[0]);
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// A table of blocking-job commands: reads `n`, then works on the pool.
CommandTable blocking_table(std::atomic<std::thread::id>* worker) {
    CommandTable table;
    // A job comes in two steps. The outer function reads the arguments and gives either an error,
    // which becomes the answer, or the job; the inner one does the work and gives the result.
    add_blocking_job(table, "count", [worker](const CommandContext&, const CommandCall& call) -> Result<BlockingJob> {
        auto n = arg_unsigned(call, "n");
        if (!n) return tl::unexpected(n.error());
        // `n` is copied into the job because `call` is a reference that may be gone by the time
        // the job runs.
        return BlockingJob([worker, n = *n]() -> Result<nlohmann::ordered_json> {
            *worker = std::this_thread::get_id();
            // Stands for a job that throws: the dispatcher has to turn the exception into an error
            // answer that carries its text.
            if (n == 0) throw std::runtime_error("nothing to count");
            return nlohmann::ordered_json(n + 1);
        });
    });
    return table;
}

// Shares the fixture's context, but its test passes a small table of its own in place of
// `commands`.
class BlockingJobs : public test::CommandFixture {};

TEST_F(BlockingJobs, RunOnThePoolAndAnswerOnceWhateverHappens) {
    // Starts as the id that stands for no thread, which the last check relies on.
    std::atomic<std::thread::id> worker;
    auto table = blocking_table(&worker);
    struct Case {
        Json args;
        Result<nlohmann::ordered_json> answer;
    };
    // One case for each way a job can end: 2 gives 2 + 1 = 3, a missing `n` fails before there is
    // a job, and 0 makes the job throw.
    const std::vector<Case> cases = {
        {{{"n", 2}}, nlohmann::ordered_json(3)},
        {Json::object(), fail("command count missing required key n")},
        {{{"n", 0}}, fail("Command count stopped unexpectedly: nothing to count")},
    };
    for (const auto& c : cases) {
        Answers answers;
        // True means that the name was found, not that the call succeeded, so it holds for the two
        // failing cases too.
        EXPECT_TRUE(invoke_handler(table, context, "count", c.args, answers.reply()));
        ASSERT_TRUE(answers.wait_for(1)) << c.args.dump();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(answers.count(), 1u);
        // Compares the whole result, so a value must equal the value and an error the error text.
        EXPECT_EQ(answers.got[0], c.answer) << c.args.dump();
    }
    // Both checks are needed. If no job had run, `worker` would still hold the empty id, which
    // differs from this thread's, and this line alone would pass; the next one rules that out.
    EXPECT_NE(worker.load(), std::this_thread::get_id());
    EXPECT_NE(worker.load(), std::thread::id());
}

}  // namespace
}  // namespace orvel
