#pragma once
// The approvals server: coding agents on this PC ask, through the one MCP tool
// "approve", whether they may act; the question waits in a list until the
// person answers it on the phone (or in the window), or half an hour passes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/guarded.hpp"
#include "core/one_shot.hpp"
#include "core/stamped_ids.hpp"

namespace orvel {

class ActivityLog;
class Clock;

// How long an agent's question waits for the phone before it counts as a no.
inline constexpr std::int64_t k_approval_wait_ms = 1'800'000;

// Questions waiting at once. Each holds an agent's connection for up to half
// an hour and a line in the phone's list, so a flood of them is refused
// rather than let to fill either.
inline constexpr std::size_t k_approvals_waiting_limit = 16;

inline constexpr std::string_view k_approvals_full_text =
    "Too many questions are already waiting for an answer on the phone. Try again once they are answered.";

inline constexpr std::string_view k_approval_denied_text =
    "Zad said no to that from his phone (or didn't answer in time).";

// What the person is asked: one line naming the action, and more about it.
struct ApprovalQuestion {
    std::string what;
    std::string detail;

    bool operator==(const ApprovalQuestion&) const = default;
};

// The question for one tool use of an agent, by the tool's name.
ApprovalQuestion approval_question(std::string_view tool_name, const nlohmann::json& input);

// The approvals waiting for an answer, in the order they were asked. Each
// entry carries the sending end of its one-shot answer until it is answered.
class ApprovalList {
public:
    using AnswerChannel = OneShot<bool>;

    // A question put into the list; its receiving end waits for the answer.
    struct Waiting {
        std::string id;
        std::shared_ptr<AnswerChannel> answer;
    };

    // Appends a question; nothing when k_approvals_waiting_limit are in the
    // list already. Its id is "a" and the creation millisecond, with "-2",
    // "-3", … added when that millisecond (or an earlier one, after the clock
    // went back) gave an id already, so that an answer always reaches exactly
    // the question it was meant for.
    std::optional<Waiting> add(ApprovalQuestion question, std::int64_t id_ms, std::int64_t at_ms,
                               asio::any_io_executor ex);

    // Takes the entry out. A yes or no that was given before that and not yet
    // received is given back, so an answer reported as delivered always counts.
    std::optional<bool> remove(const Waiting& waiting);

    // {"waiting": [{at, detail, id, what}, …]} in list order, answered ones included.
    nlohmann::json waiting() const;

    // Sends the answer to the question `id`. True when it reached a question
    // still waiting; false for an unknown id or one answered before.
    bool answer(const std::string& id, bool allow);

private:
    struct Entry {
        std::string id;
        ApprovalQuestion question;
        std::int64_t at = 0;
        std::shared_ptr<AnswerChannel> sender;  // empty once answered
    };
    struct List {
        std::vector<Entry> entries;
        StampedIds ids;
    };
    Guarded<List> m_list;
};


// A question of an agent in the list, from the call that asked it until it
// ends: answered, given up after half an hour, or let go unanswered because
// the agent hung up. However it ends, it leaves the list with it, so a
// question nobody waits for any more neither shows on the phone nor takes a
// place of the cap.
class AskedApproval {
public:
    AskedApproval(std::shared_ptr<Clock> clock, std::shared_ptr<ActivityLog> log,
                  std::shared_ptr<ApprovalList> approvals, ApprovalList::Waiting waiting, nlohmann::json call_id,
                  std::string what, nlohmann::json input);
    // Takes the question out of the list, and says so in the log when it
    // went unanswered (its agent hung up, or the server stopped).
    ~AskedApproval();
    AskedApproval(const AskedApproval&) = delete;
    AskedApproval& operator=(const AskedApproval&) = delete;

    // Waits for the person (or the half hour, which counts as a no) and
    // gives the JSON-RPC answer to the call. A wait cancelled on the way
    // (the agent hung up) throws operation_aborted.
    Task<std::string> answer();

private:
    std::shared_ptr<Clock> m_clock;
    std::shared_ptr<ActivityLog> m_log;
    std::shared_ptr<ApprovalList> m_approvals;
    ApprovalList::Waiting m_waiting;
    nlohmann::json m_call_id;
    std::string m_what;
    nlohmann::json m_input;
    bool m_settled = false;
};

// What one JSON-RPC message of an agent comes to: its answer at hand (none
// for a notification, a message without an id, or a null one, or one that
// isn't a JSON object), or, for a call of the tool that found room in the
// list, the question whose answer is still to come. A call made while the
// list is full is refused at once with a JSON-RPC error.
struct ApprovalsStep {
    std::optional<std::string> reply;
    std::shared_ptr<AskedApproval> asked;
};
// The wait runs on `clock`; the question and its answer are logged to `log`.
Task<ApprovalsStep> take_approvals_message(std::shared_ptr<Clock> clock, std::shared_ptr<ActivityLog> log,
                                           std::shared_ptr<ApprovalList> approvals, std::string body);

// The same to its end: a call of the tool waits for the person, up to half an hour.
Task<std::optional<std::string>> serve_approvals_mcp(std::shared_ptr<Clock> clock, std::shared_ptr<ActivityLog> log,
                                                     std::shared_ptr<ApprovalList> approvals, std::string body);

}  // namespace orvel
