// The records of browser jobs: strict reading from the file and requests,
// the file's declared order and the answers' sorted order.

#include <gtest/gtest.h>

#include "core/json_io.hpp"
#include "tools/browser/job_records.hpp"
#include "tools/browser/job_store.hpp"

namespace orvel {
namespace {

// Checks strict reading of browser jobs and the two ways they are written. Text goes through
// `parse` into the single-job and scope readers, or straight into `read_browser_jobs`, which also
// checks the text itself. Expected values start from `new_browser_job`, `new_browser_command` and
// `default_job_scope`, so a changed default shows up here. `parse` dereferences its result
// unchecked, so it may only be given valid JSON; broken text belongs with `read_browser_jobs`.
Json parse(std::string_view text) { return *parse_json_strict(text); }

TEST(BrowserRecords, MissingKeysTakeTheDefaultsAndUnknownKeysAreDropped) {
    auto job = read_browser_job(parse(R"({"id":"browser-1-1","started_at":5,"result":{"x":1}})"));
    ASSERT_TRUE(job) << job.error();
    BrowserJob expected = new_browser_job();
    expected.id = "browser-1-1";
    EXPECT_EQ(*job, expected);
    EXPECT_EQ(job->scope.actions.size(), 8u);
    EXPECT_EQ(job->scope.max_seconds, 600u);
    const std::string file = dump_compact(browser_job_file_json(*job));
    // `started_at` and `result` are keys of a command, and this job has no commands, so a plain
    // text search can't hit a legitimate key.
    EXPECT_EQ(file.find("started_at"), std::string::npos);
    EXPECT_EQ(file.find("result"), std::string::npos);
}

TEST(BrowserRecords, ReadingRulesTable) {
    // Integers must be written as integers: `1e3` is refused though it equals 1000.
    // 9223372036854775808 is 2^63, one past the signed 64-bit range of `created_at`, while
    // 18446744073709551615 is 2^64-1 and still fits the unsigned `credits_used`. `page` and
    // `error` take any value, but a `goal` must be a string. In the array form the fields go by
    // position: a short array leaves the rest at their defaults, and an 18th entry is refused.
    struct Case {
        std::string text;
        bool reads;
    } cases[] = {
        {R"({"credits_used":-1})", false},
        {R"({"created_at":1.5})", false},
        {R"({"created_at":1e3})", false},
        {R"({"created_at":-5})", true},
        {R"({"created_at":9223372036854775808})", false},
        {R"({"credits_used":18446744073709551615})", true},
        {R"({"goal":null})", false},
        {R"({"goal":7})", false},
        {R"({"page":null,"error":"plain text"})", true},
        {R"({"evidence":{}})", false},
        {R"({"scope":{"sites":["a.com",3]}})", false},
        {R"({"scope":{"max_seconds":-1}})", false},
        {R"({"commands":[{"credit_cost":1.0}]})", false},
        {R"({"commands":[["action-1"]]})", true},
        {R"({"cancel_requested":"yes"})", false},
        {R"(["id","goal","acceptance","by",{},"running",1,2,3,4,5,true,false,null,[],null,[],"one too many"])", false},
        {R"(["id","goal"])", true},
        {R"("job")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_browser_job(parse(c.text)).has_value(), c.reads) << c.text;
    EXPECT_EQ(read_browser_job(parse(R"({"created_at":-5})"))->created_at, -5);
}

TEST(BrowserRecords, ScopesReadAsObjectsOrArrays) {
    auto empty = read_job_scope(parse("{}"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, default_job_scope());
    // An empty list that is given stays empty; only a missing `actions` key brings in the eight
    // default actions.
    auto none = read_job_scope(parse(R"({"actions":[]})"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->actions.empty());
    // By position the entries are sites, actions, then `max_seconds`, which is left out here and
    // so keeps its default of 600.
    auto short_form = read_job_scope(parse(R"([["shop.example.com"],["read"]])"));
    ASSERT_TRUE(short_form);
    EXPECT_EQ(short_form->sites, std::vector<std::string>{"shop.example.com"});
    EXPECT_EQ(short_form->actions, std::vector<std::string>{"read"});
    EXPECT_EQ(short_form->max_seconds, 600u);
    EXPECT_FALSE(read_job_scope(parse(R"([[],[],1,2,3,4])")));
}

TEST(BrowserRecords, FileFormKeepsDeclaredOrderAndValuesSortTheirKeys) {
    BrowserJob job = new_browser_job();
    job.id = "browser-1-1";
    BrowserCommand command = new_browser_command();
    command.id = "action-1-2";
    // The keys are given out of alphabetical order on purpose, so the checks below can tell sorted
    // output from output in insertion order.
    command.error = Json{{"outcome_uncertain", false}, {"message", "m"}, {"code", "c"}};
    job.commands.push_back(command);

    const std::string value = browser_job_json(job).dump();
    EXPECT_TRUE(value.starts_with(R"({"acceptance":"","approved_at":0,"cancel_requested":false,"commands":[{"action":"","args":{},)"))
        << value;
    EXPECT_NE(value.find(R"("error":{"code":"c","message":"m","outcome_uncertain":false},"id":"action-1-2")"),
              std::string::npos);
    EXPECT_TRUE(value.ends_with(R"("status":"pending","updated_at":0})")) << value;

    const std::string file = dump_compact(browser_job_file_json(job));
    EXPECT_TRUE(file.starts_with(R"({"id":"browser-1-1","goal":"","acceptance":"","requested_by":"","scope":{"sites":[],"actions":["read","click","type","upload","download","navigate","screenshot","wait"],"max_seconds":600,)"))
        << file;
    // Declared order holds for the fields of jobs, scopes and commands, but a free value such as
    // `error` is still written with sorted keys. The closing `}]}` also pins `commands` as the
    // last field of a job.
    EXPECT_TRUE(file.ends_with(R"("started_at":0,"updated_at":0,"result":null,"error":{"code":"c","message":"m","outcome_uncertain":false}}]})"))
        << file;
}

TEST(BrowserJobsFile, ReadsOnlyOneArrayOfWholeJobs) {
    EXPECT_TRUE(read_browser_jobs(" [] \n"));
    EXPECT_FALSE(read_browser_jobs(R"({"id":"x"})"));
    EXPECT_FALSE(read_browser_jobs("[] []"));
    // A repeated key is refused at each declared level: here in the job, then in its scope, then
    // in a command.
    EXPECT_FALSE(read_browser_jobs(R"([{"id":"a","goal":"x","goal":"y"}])"));
    EXPECT_FALSE(read_browser_jobs(R"([{"id":"a","scope":{"max_seconds":1,"max_seconds":2}}])"));
    EXPECT_FALSE(read_browser_jobs(R"([{"id":"a","commands":[{"id":"c","id":"d"}]}])"));
    // Inside the free values the extension sends, the last repeated key wins.
    auto jobs = read_browser_jobs(R"([{"id":"a","page":{"t":1,"t":2}}])");
    ASSERT_TRUE(jobs) << jobs.error();
    EXPECT_EQ((*jobs)[0].page, Json({{"t", 2}}));
}

TEST(BrowserJobsFile, WritesWhatItReadsBack) {
    BrowserJob job = new_browser_job();
    job.id = "browser-5-1";
    // Quotes, a line break and non-ASCII letters must survive the escaping on the way out and the
    // reading on the way in.
    job.goal = "Fetch the \"invoice\"\n— ünïcode";
    job.evidence = {Json{{"kind", "shot"}}, Json("text")};
    job.page = Json{{"title", "Invoices"}};
    BrowserCommand command = new_browser_command();
    command.args = Json{{"url", "https://example.com"}};
    command.credit_cost = 3;
    job.commands = {command};
    const std::string text = browser_jobs_file_text({job, new_browser_job()});
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"browser-5-1\",\n")) << text;
    // The text ends at the bracket, with no line break after it.
    EXPECT_TRUE(text.ends_with("]"));
    auto back = read_browser_jobs(text);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0], job);
    EXPECT_EQ(browser_jobs_file_text({}), "[]");
}

}  // namespace
}  // namespace orvel
