// The commands whose wrapper only starts a task of another module: sign-ins,
// finding, linking and sending files to PCs, and the pairing e-mail; and
// where the files other PCs send arrive.

#include "commands/link_commands.hpp"

#include "backends/chatgpt/sign_in.hpp"
#include "backends/deps.hpp"
#include "links/deps.hpp"
#include "links/drive_sign_in.hpp"
#include "links/email.hpp"
#include "links/inbox.hpp"
#include "links/peers.hpp"
#include "links/peers_scan.hpp"
#include "links/send.hpp"
#include "core/json_io.hpp"

namespace orvel {
namespace {

// Adapts a task that yields a text to the answer type the command table expects. The task is taken
// by value, so this coroutine's frame owns it until it has finished.
Task<Result<OrderedJson>> text_answer(Task<Result<std::string>> work) {
    auto text = co_await std::move(work);
    if (!text) co_return tl::unexpected(text.error());
    co_return OrderedJson(*text);
}

// The same for a task that yields only success or failure: success becomes JSON null, a failure
// keeps its error.
Task<Result<OrderedJson>> null_link_answer(Task<Result<void>> work) {
    auto done = co_await std::move(work);
    if (!done) co_return tl::unexpected(done.error());
    co_return OrderedJson(nullptr);
}

// Converts the items one by one in their order; no items give an empty array, so the page can
// always loop over the answer.
template <class Items, class ToJson>
OrderedJson array_of(const Items& items, ToJson to_json) {
    auto out = OrderedJson::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

// The command coroutines in this group take the context and the call by value. They may be
// suspended long after the caller has returned, and references to its objects would dangle by
// then.
Task<Result<OrderedJson>> chatgpt_sign_in_command(CommandContext c, CommandCall) {
    co_return co_await text_answer(chatgpt_sign_in(c.deps.backends, SignInOptions{}));
}

Task<Result<OrderedJson>> gdrive_sign_in_command(CommandContext c, CommandCall) {
    co_return co_await text_answer(gdrive::gdrive_sign_in(c.deps.drive));
}

// Has no error branch: a scan that finds nothing answers an empty array.
Task<Result<OrderedJson>> peers_scan_command(CommandContext c, CommandCall) {
    auto found = co_await peers_scan(c.deps.links, system_scan_prober());
    co_return array_of(found, scan_result_json);
}

// Both arguments are read before the linking starts, so a call that lacks one fails without
// contacting the other PC. The texts are moved out since nothing here needs them afterwards.
Task<Result<OrderedJson>> peer_link_command(CommandContext c, CommandCall call) {
    auto reach = arg_text(call, "reach");
    if (!reach) co_return tl::unexpected(reach.error());
    auto pc = arg_text(call, "pc");
    if (!pc) co_return tl::unexpected(pc.error());
    co_return co_await null_link_answer(peer_link(c.deps.links, std::move(*reach), std::move(*pc)));
}

// The decision must be given outright: a call without a usable `allow` returns an error and
// `peer_answer` isn't started.
Task<Result<OrderedJson>> peer_answer_command(CommandContext c, CommandCall call) {
    auto pc = arg_text(call, "pc");
    if (!pc) co_return tl::unexpected(pc.error());
    auto allow = arg_flag(call, "allow");
    if (!allow) co_return tl::unexpected(allow.error());
    co_return co_await null_link_answer(peer_answer(c.deps.links, std::move(*pc), *allow));
}

Task<Result<OrderedJson>> email_setup_command(CommandContext c, CommandCall call) {
    auto to = arg_text(call, "to");
    if (!to) co_return tl::unexpected(to.error());
    co_return co_await null_link_answer(email_setup(c.deps.links, std::move(*to)));
}

// Awaits the list and converts it in this coroutine, as the scan does; the two share the array
// helper but not the JSON form of an item.
Task<Result<OrderedJson>> linked_pcs_command(CommandContext c, CommandCall) {
    auto pcs = co_await linked_pcs(c.deps.links);
    co_return array_of(pcs, linked_pc_json);
}

Task<Result<OrderedJson>> send_files_command(CommandContext c, CommandCall call) {
    auto name = arg_text(call, "name");
    if (!name) co_return tl::unexpected(name.error());
    auto paths = arg_texts(call, "paths");
    if (!paths) co_return tl::unexpected(paths.error());
    // What the sending gives back goes to the page as JSON, with no branch that turns it into a
    // failed command. Only bad arguments fail the command itself.
    auto texts = co_await send_files(c.deps.links, std::move(*name), std::move(*paths));
    co_return OrderedJson(texts);
}

}  // namespace

// The names are what the page calls, so renaming one here breaks its caller. Coroutines are
// registered as tasks, while the inbox folder, a mere path to read, is answered in place.
void add_link_commands(CommandTable& table) {
    add_task(table, "chatgpt_sign_in", chatgpt_sign_in_command);
    add_task(table, "gdrive_sign_in", gdrive_sign_in_command);
    add_task(table, "peers_scan", peers_scan_command);
    add_task(table, "peer_link", peer_link_command);
    add_task(table, "peer_answer", peer_answer_command);
    add_task(table, "email_setup", email_setup_command);
    add_task(table, "linked_pcs", linked_pcs_command);
    add_task(table, "send_files", send_files_command);
    add_in_place(table, "inbox_folder",
                 [](const CommandContext&, const CommandCall&) -> Result<OrderedJson> {
                     return OrderedJson(inbox_dir().string());
                 });
}

}  // namespace orvel
