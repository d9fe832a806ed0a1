/*
 * Ties each browser tool's name to a small adapter over one job operation, and describes the same
 * tools to callers as JSON schemas. The adapters share one signature, so a table of plain function
 * pointers can hold them, and they hand on whatever the operation returns. Nothing here checks a
 * call against the schemas. The table and the catalogue are two separate lists: a tool added to
 * one needs its entry in the other, at the same place.
 */
#include "tools/browser/agent_tools.hpp"

#include <fmt/format.h>

#include "tools/browser/jobs.hpp"

namespace orvel {
namespace {

// The requester is a constant here, so a call that comes this way can't name another one through
// this parameter.
Result<std::string> browser_start(BrowserJobStore& store, Clock& clock, ActivityLog& log, const Json& arguments) {
    return create_browser_job(store, clock, log, arguments, k_agent_requester);
}

// The log has no name here because the operation takes none; it is in the list to fit
// BrowserToolRun.
Result<std::string> browser_status(BrowserJobStore& store, Clock& clock, ActivityLog&, const Json& arguments) {
    return browser_job_status(store, clock, json_text_or(arguments, "job_id"));
}

// The job's id is picked out, yet the whole object goes along too, since by the schema it also
// carries the idempotency key, the action, its args and the credit cost.
Result<std::string> browser_action(BrowserJobStore& store, Clock& clock, ActivityLog&, const Json& arguments) {
    return queue_browser_action(store, clock, json_text_or(arguments, "job_id"), arguments);
}

Result<std::string> browser_complete(BrowserJobStore& store, Clock& clock, ActivityLog&, const Json& arguments) {
    return complete_browser_job(store, clock, json_text_or(arguments, "job_id"), json_text_or(arguments, "summary"));
}

Result<std::string> browser_cancel(BrowserJobStore& store, Clock& clock, ActivityLog&, const Json& arguments) {
    return cancel_browser_job(store, clock, json_text_or(arguments, "job_id"), false);
}

Json text_schema(std::string_view description = {}) {
    Json schema{{"type", "string"}};
    // Without a description the key is left out, so text_schema() gives just {"type": "string"}.
    if (!description.empty()) schema["description"] = description;
    return schema;
}

// The braces decide the JSON type: a list of pairs that start with a text becomes an object, so
// "properties" is one, while {"job_id"} holds a bare text and becomes the array ["job_id"].
Json job_id_only() {
    return Json{{"type", "object"}, {"properties", {{"job_id", text_schema()}}}, {"required", {"job_id"}}};
}

// The permitted actions come from k_browser_actions, the list that is also JobScope's default, so
// a new kind of action shows up in both.
Json scope_schema() {
    Json properties{
        {"sites",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", fmt::format("Exact hosts or wildcard subdomains, for example {} and *.{}.", k_example_site,
                                      k_example_site)}}},
        {"actions", {{"type", "array"}, {"items", {{"enum", k_browser_actions}}}}},
        {"max_seconds", {{"type", "integer"}, {"minimum", 1}, {"maximum", k_max_job_seconds}}},
        {"max_credits", {{"type", "integer"}, {"minimum", 0}}},
        {"max_downloads",
         {{"type", "integer"},
          {"minimum", 0},
          {"description", "Optional maximum number of downloads; zero means no separate count."}}},
    };
    // max_downloads is left out of the required keys; a scope read without it keeps 0. The schema
    // asks for more than read_job_scope does, which would give a missing max_seconds its default
    // of 600.
    return Json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", {"sites", "actions", "max_seconds", "max_credits"}}};
}

Json start_schema() {
    Json properties{
        {"goal", text_schema("A short, concrete description of the complete job.")},
        {"acceptance", text_schema("Exactly what proves the job is finished, including expected downloaded files.")},
        {"scope", scope_schema()},
    };
    return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", {"goal", "acceptance", "scope"}}};
}

// The enum offers all the kinds of action, though the scope of the job in question may list fewer.
Json action_schema() {
    Json properties{
        {"job_id", text_schema()},
        {"idempotency_key", text_schema("Stable unique key for this intended effect.")},
        {"action", {{"enum", k_browser_actions}}},
        {"args",
         {{"type", "object"},
          {"description", "Action data. Elements may be addressed by ref from browser_status, selector or visible "
                          "text. Upload uses file_name, mime and base64."}}},
        {"credit_cost",
         {{"type", "integer"},
          {"minimum", 0},
          {"description", "Credits this action can consume; zero for ordinary browser interaction."}}},
    };
    // credit_cost is optional to the caller; a BrowserCommand starts with 0 there.
    return Json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", {"job_id", "idempotency_key", "action", "args"}}};
}

Json complete_schema() {
    return Json{{"type", "object"},
                {"properties", {{"job_id", text_schema()}, {"summary", text_schema()}}},
                {"required", {"job_id", "summary"}}};
}

// Json sorts its keys, so the entry comes out as description, inputSchema, name whatever the order
// written here.
Json entry(std::string_view name, std::string_view description, Json schema) {
    return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

}  // namespace

// Built at the first call and kept until the process ends, so the reference may be held. The names
// are views of string literals and stay valid as well.
const std::vector<BrowserTool>& browser_tools() {
    static const std::vector<BrowserTool> tools{
        {"browser_start", browser_start},       {"browser_status", browser_status},
        {"browser_action", browser_action},     {"browser_complete", browser_complete},
        {"browser_cancel", browser_cancel},
    };
    return tools;
}

// Built anew at each call, unlike the table, so a caller owns its result and may change it.
Json browser_tool_catalogue() {
    return Json::array({
        entry("browser_start",
              "Ask Orvel's Chrome extension to carry out one clearly scoped browser job. The person at Chrome "
              "approves the whole scope once. Returns a job id in pending state; call browser_status before any "
              "action. Passwords, payment confirmation and two-factor codes always remain manual.",
              start_schema()),
        entry("browser_status",
              "Read a browser job's exact status, current page structure, completed action results, screenshots, "
              "downloaded-file details and actual errors. Always call this before retrying an action whose outcome "
              "is uncertain.",
              job_id_only()),
        entry("browser_action",
              "Queue one action inside an approved running browser job. Use a stable idempotency_key for the "
              "intended effect. Reusing the same key returns the prior action instead of repeating it or charging "
              "twice.",
              action_schema()),
        entry("browser_complete",
              "Mark a running browser job completed after its acceptance condition is visibly proven in "
              "browser_status.",
              complete_schema()),
        entry("browser_cancel",
              "Immediately cancel a browser job. Pending actions are blocked and the extension stops before its "
              "next action.",
              job_id_only()),
    });
}

}  // namespace orvel
