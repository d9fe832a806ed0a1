#pragma once
// The records of a browser job: the job, one queued action of it and what it
// may do. They are read strictly from the store file and from a request's
// scope, written field by field in declared order to the file, and as
// sorted-key values in every answer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_io.hpp"
#include "core/result.hpp"

namespace orvel {

// The eight kinds of action, in the order of a scope's default list.
inline const std::vector<std::string> k_browser_actions = {"read",     "click",      "type",      "upload",
                                                           "download", "navigate",   "screenshot", "wait"};

struct JobScope {
    std::vector<std::string> sites;
    std::vector<std::string> actions = k_browser_actions;
    std::uint64_t max_seconds = 600;
    std::uint64_t max_credits = 0;
    std::uint64_t max_downloads = 0;  // 0: downloads aren't counted

    bool operator==(const JobScope&) const = default;
};

struct BrowserCommand {
    std::string id;
    std::string idempotency_key;
    std::string action;
    Json args = Json::object();
    std::uint64_t credit_cost = 0;
    std::string status = "pending";
    std::int64_t created_at = 0;
    std::int64_t started_at = 0;
    std::int64_t updated_at = 0;
    Json result;
    Json error;

    bool operator==(const BrowserCommand&) const = default;
};

struct BrowserJob {
    std::string id;
    std::string goal;
    std::string acceptance;
    std::string requested_by;
    JobScope scope;
    std::string status = "pending";
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t approved_at = 0;
    std::int64_t expires_at = 0;
    std::uint64_t credits_used = 0;
    bool cancel_requested = false;
    bool permission_revoked = false;
    Json page;
    std::vector<Json> evidence;
    Json error;
    std::vector<BrowserCommand> commands;

    bool operator==(const BrowserJob&) const = default;
};

inline BrowserJob new_browser_job() { return {}; }
inline BrowserCommand new_browser_command() { return {}; }
inline JobScope default_job_scope() { return {}; }

// A record given as an object (keys in any order, unknown keys skipped, a
// missing key at its default) or as an array of its values in declared
// order. A value of the wrong type, a fraction or exponent where a whole
// number belongs, a negative count: the whole read fails.
Result<JobScope> read_job_scope(const Json& value);
Result<BrowserCommand> read_browser_command(const Json& value);
Result<BrowserJob> read_browser_job(const Json& value);

// Whether a key repeated inside the value at `pointer` (below one job) fails
// the read: in the records themselves it does; inside the free values a job
// carries (page, evidence, args…) the last one wins.
bool job_key_repeat_fails(std::string_view pointer);

// An upload action carries its file as Base64 in args "base64"; these read
// and drop it (an emptied text stands where it was).
bool holds_upload_content(const BrowserCommand& command);
void drop_upload_content(BrowserCommand& command);

// The file form: every field, in declared order.
OrderedJson browser_job_file_json(const BrowserJob& job);

// The value form: every field, keys in byte order.
Json browser_job_json(const BrowserJob& job);
Json browser_command_json(const BrowserCommand& command);

}  // namespace orvel
