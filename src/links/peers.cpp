/*
 * Links two PCs so that they can send each other files. The asking side makes a link code and
 * sends it in a Hello; the asked side keeps that as a waiting request until the person answers.
 * Allowing it stores the asker with its code and sends a second code back in a welcome, which the
 * asking side accepts only for a PC it has marked as asked. Each PC then holds a code the other
 * one made. Waiting requests and asked marks share one lock in LinkState, while work on the stored
 * machines and codes runs off the event loop.
 */
#include "links/peers.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/text.hpp"
#include "api/guard.hpp"
#include "app/link_codes.hpp"
#include "app/activity_log.hpp"
#include "app/link_codes.hpp"
#include "app/settings_store.hpp"
#include "app/window_events.hpp"
#include "http/client.hpp"
#include "links/machines.hpp"

namespace orvel {
namespace {

constexpr auto k_link_timeout = std::chrono::seconds(10);
// PC ids are short; one in a log line is cut so a stranger can't flood it.
constexpr std::size_t k_logged_pc_chars = 64;

bool is_hello_field(std::string_view key) { return key == "name" || key == "code" || key == "port" || key == "pc"; }

// The first field of a Hello given twice at the top of the object, if any.
// Other keys may repeat as they like: a repeated key of no interest ahead of
// a repeated field must not hide it.
std::optional<std::string> repeated_hello_field(std::string_view body) {
    // The parsed object can't show a repeat, since it holds one value per key. So the raw text is
    // walked a second time and its keys are noted as they come by. Depth 1 is the top object: in
    // {"pc":"a","x":{"pc":"b"}} the inner "pc" has depth 2 and is no repeat.
    std::set<std::string> seen;
    std::optional<std::string> repeated;
    nlohmann::json::parser_callback_t note = [&](int depth, nlohmann::json::parse_event_t event,
                                                 nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && !repeated) {
            auto key = parsed.get<std::string>();
            if (is_hello_field(key) && !seen.insert(key).second) repeated = key;
        }
        // Keeps every value; the callback only watches.
        return true;
    };
    // Run for what the callback notes, so the value itself is dropped. The `false` turns off
    // exceptions: broken text ends the parse instead of throwing through the handler.
    const auto parsed_again = nlohmann::json::parse(body, note, false);
    (void)parsed_again;
    return repeated;
}

Result<std::string> hello_text(const nlohmann::json& value, const char* key) {
    auto found = value.find(key);
    if (found == value.end()) return fail(fmt::format("missing field `{}`", key));
    if (!found->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
    return found->get<std::string>();
}

Result<std::uint16_t> hello_port(const nlohmann::json& value) {
    constexpr auto k_expected = "expected an integer from 0 to 65535";
    auto found = value.find("port");
    if (found == value.end()) return fail("missing field `port`");
    // A number written with a fraction, such as 8080.0, is a float to the parser and is refused
    // here too.
    if (!found->is_number_integer()) return fail(fmt::format("invalid type for `port`: {}", k_expected));
    // Unsigned values are compared as unsigned: 18446744073709551615 read as a signed 64-bit
    // number would be -1, and a still larger range of values would come out wrong. After this
    // check the value fits 16 bits, so the cast below loses nothing.
    if (found->is_number_unsigned() ? found->get<std::uint64_t>() > 65535
                                    : (found->get<std::int64_t>() < 0 || found->get<std::int64_t>() > 65535))
        return fail(fmt::format("invalid value for `port`: {}", k_expected));
    return static_cast<std::uint16_t>(found->get<std::int64_t>());
}

std::size_t waiting_from(const std::vector<LinkRequest>& requests, const std::string& from) {
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [&](const LinkRequest& r) { return r.from == from; }));
}

// Makes room in a full list: whoever fills it from few addresses pays for
// it, and a PC asking from an address of its own still gets in. The list
// is oldest first, so the first request of the busiest address is its oldest.
void drop_from_busiest_address(std::vector<LinkRequest>& requests) {
    // Counts anew for each entry, which is fine for a list this short. Only a strictly higher
    // count replaces the choice, so a tie goes to the address seen first. With requests from A, B,
    // B, A, both have two and the first A is dropped.
    auto busiest = requests.end();
    std::size_t most = 0;
    for (auto it = requests.begin(); it != requests.end(); ++it) {
        std::size_t count = waiting_from(requests, it->from);
        if (count > most) {
            most = count;
            busiest = it;
        }
    }
    if (busiest != requests.end()) requests.erase(busiest);
}

std::string logged_pc(std::string_view pc) { return take_chars(without_controls(pc), k_logged_pc_chars); }

// Whether the machine called `name` here belongs to a PC other than `pc`.
bool held_by_other_pc(std::string_view name, std::string_view pc, const std::vector<Machine>& machines,
                      const std::vector<LinkCode>& codes) {
    // A name no machine has is free. A machine that has it still counts as the linking PC's own
    // when its reach is that PC's id, or when a completed link code of that PC carries the same
    // name. Linking again therefore keeps the old name instead of gaining a number.
    auto named = std::find_if(machines.begin(), machines.end(),
                              [&](const Machine& m) { return same_machine_name(m.name, name); });
    if (named == machines.end() || named->reach == pc) return false;
    return std::none_of(codes.begin(), codes.end(), [&](const LinkCode& c) {
        return c.linked && c.pc == pc && same_machine_name(trim(c.name), name);
    });
}

// The machines and link codes on file, and the name the linking PC gets
// among them; logged when it isn't the name it came with. Blocking.
std::string pick_linking_name(const LinksDeps& deps, const std::string& name, const std::string& pc) {
    // Both lists are read afresh for each link, so a machine stored by an earlier link counts. The
    // result is trimmed, which is why the comparison below trims the name too: stray spaces alone
    // are no renaming.
    std::string picked = name_for_linking_pc(name, pc, deps.machines->read(), deps.link_codes->read());
    if (picked != trim(name))
        deps.log->info(fmt::format("Another PC is already called {} here: the PC {} is kept as {}.", trim(name),
                                   logged_pc(pc), picked));
    return picked;
}

// Sends this PC's Hello carrying `link_code` to `url`, presenting `bearer`.
Task<Result<http::ClientResponse>> post_hello(std::shared_ptr<http::Client> client, const SettingsStore& settings,
                                               std::string url, std::string link_code, std::string bearer) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.set("Content-Type", "application/json");
    // A first ask has no bearer, because the other PC hasn't given a code yet. A welcome presents
    // the code that came with the ask.
    if (!bearer.empty()) request.headers.set("Authorization", "Bearer " + bearer);
    request.body = own_hello(settings, link_code).dump();
    request.timeout = k_link_timeout;
    co_return co_await send_bounded(client, std::move(request), k_peer_answer_limit);
}

}  // namespace

// An empty result stands for "no usable message", whether the body isn't JSON, isn't an object or
// has no `error`; peer_link then puts its own words in place.
std::string error_message_of(std::string_view body) {
    auto parsed = http::parse_json_text(body);
    if (!parsed || !parsed->is_object()) return "";
    auto error = parsed->find("error");
    if (error == parsed->end()) return "";
    return json_text_or(*error, "message");
}

// Only a failed connection, a broken-off body or one that is too long is an error here. An answer
// with status 404 or 500 comes back as a normal response, so callers must look at the status
// themselves.
Task<Result<http::ClientResponse>> send_bounded(std::shared_ptr<http::Client> client, http::ClientRequest request,
                                                std::size_t limit) {
    // Whatever answers on the network is no one this PC trusts: its redirect
    // could send our request, codes and all, on to any address we reach.
    request.follow_redirects = false;
    auto stream = co_await client->open(std::move(request));
    if (!stream) co_return tl::unexpected(stream.error());
    http::ClientResponse answer{(*stream)->status(), (*stream)->headers(), {}};
    for (;;) {
        auto piece = co_await (*stream)->next();
        if (!piece) co_return tl::unexpected(piece.error());
        // A piece without a value marks the end of the body.
        if (!*piece) break;
        // Checked before the piece is added, so the body never grows past the limit. With a limit
        // of 100 and 90 bytes held, a piece of 10 still fits and one of 11 ends the exchange.
        if (answer.body.size() + (*piece)->size() > limit) co_return fail(fmt::format("an answer over {} bytes", limit));
        answer.body += **piece;
    }
    co_return answer;
}

// Reports the first field that fails, in the order name, code, port, pc, and ignores fields it
// doesn't know. Both the route's shape check and read_hello go through here, so they can't
// disagree about what a Hello is.
Result<Hello> hello_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return fail("invalid type: expected an object with `name`, `code`, `port` and `pc`");
    Hello hello;
    auto name = hello_text(value, "name");
    if (!name) return tl::unexpected(name.error());
    auto code = hello_text(value, "code");
    if (!code) return tl::unexpected(code.error());
    auto port = hello_port(value);
    if (!port) return tl::unexpected(port.error());
    auto pc = hello_text(value, "pc");
    if (!pc) return tl::unexpected(pc.error());
    return Hello{std::move(*name), std::move(*code), *port, std::move(*pc)};
}

// Repeats are looked for before the fields are checked, so a body with both faults is reported as
// a duplicate.
Result<Hello> read_hello(std::string_view body) {
    auto parsed = http::parse_json_text(body);
    if (!parsed) return tl::unexpected(parsed.error());
    if (parsed->is_object()) {
        if (auto repeated = repeated_hello_field(body)) return fail(fmt::format("duplicate field `{}`", *repeated));
    }
    return hello_from_json(*parsed);
}

// The shape check sees only the parsed value, where a repeated field no longer shows. The handlers
// must therefore still call read_hello on the raw body.
http::RouteOptions hello_body() {
    http::RouteOptions options = http::k_json_body;
    options.json_shape = [](const nlohmann::json& value) -> std::optional<std::string> {
        auto hello = hello_from_json(value);
        if (hello) return std::nullopt;
        return hello.error();
    };
    return options;
}

// Holds no address: the receiver joins the address it sees on the connection with the port given
// here, so the port must be the one this PC's API uses.
nlohmann::json own_hello(const SettingsStore& settings, const std::string& link_code) {
    auto current = settings.snapshot();
    return {{"code", link_code}, {"name", pc_name()}, {"pc", current.pc_id}, {"port", current.port}};
}

// Everything happens under one hold of the lock, so two asks arriving together can't both pass the
// same count. Expired requests go first; otherwise a dead one could still block its PC id or use
// up its address's share.
LinkState::Added LinkState::add_request(LinkRequest request, std::int64_t now) {
    return m_links.with([&](Links& links) {
        std::erase_if(links.requests, [&](const LinkRequest& r) { return now - r.at >= k_link_request_life_ms; });
        auto same_pc = std::find_if(links.requests.begin(), links.requests.end(),
                                    [&](const LinkRequest& r) { return r.pc == request.pc; });
        // The PC id is public: an ask under it from elsewhere must not
        // redirect the answer the person is about to give.
        if (same_pc != links.requests.end() && same_pc->from != request.from) return Added::elsewhere;
        // A repeated ask replaces the earlier one with its new code, name and time. Because the
        // old entry goes before the counting, a repeat takes no extra place and pushes nobody else
        // out.
        if (same_pc != links.requests.end()) links.requests.erase(same_pc);
        if (waiting_from(links.requests, request.from) >= k_link_requests_per_address) return Added::too_many;
        if (links.requests.size() >= k_link_requests_waiting) drop_from_busiest_address(links.requests);
        // Adding at the end keeps the list oldest first, which drop_from_busiest_address relies
        // on.
        links.requests.push_back(std::move(request));
        return Added::waiting;
    });
}

// No timer clears old requests; reading the list does, which is why this isn't const. A request
// whose age equals the limit is already gone.
std::vector<LinkRequest> LinkState::waiting(std::int64_t now) {
    return m_links.with([&](Links& links) {
        std::erase_if(links.requests, [&](const LinkRequest& r) { return now - r.at >= k_link_request_life_ms; });
        return links.requests;
    });
}

// Finding and removing are one step under the lock, so of two answers to the same request only one
// gets it.
std::optional<LinkRequest> LinkState::take_request(std::string_view pc) {
    return m_links.with([&](Links& links) -> std::optional<LinkRequest> {
        auto found = std::find_if(links.requests.begin(), links.requests.end(),
                                  [&](const LinkRequest& r) { return r.pc == pc; });
        if (found == links.requests.end()) return std::nullopt;
        LinkRequest taken = std::move(*found);
        links.requests.erase(found);
        return taken;
    });
}

void LinkState::mark_asked(std::string pc) {
    m_links.with([&](Links& links) { links.asked.insert(std::move(pc)); });
}

// True once per mark: the erase spends it, so a second welcome needs a new ask. Asking the same PC
// twice before it answers still leaves a single mark, as the marks are a set.
bool LinkState::take_asked(const std::string& pc) {
    return m_links.with([&](Links& links) { return links.asked.erase(pc) > 0; });
}

// Hands out a copy, so the caller can go through it without holding the lock.
std::set<std::string> LinkState::asked() const {
    return m_links.with([](const Links& links) { return links.asked; });
}

// The plain name wins when it is free or already this PC's. If "Desk" and "Desk (2)" belong to
// other PCs, the result is "Desk (3)".
std::string name_for_linking_pc(std::string_view name, std::string_view pc, const std::vector<Machine>& machines,
                                const std::vector<LinkCode>& codes) {
    const std::string wanted = trim(name);
    if (!held_by_other_pc(wanted, pc, machines, codes)) return wanted;
    // Every machine holds at most one of the numbered names, so one of the
    // first machines.size() + 1 numbers is free.
    for (std::size_t number = 2; number <= machines.size() + 2; ++number) {
        std::string numbered = fmt::format("{} ({})", wanted, number);
        if (!held_by_other_pc(numbered, pc, machines, codes)) return numbered;
    }
    // The number after the last one tried: with 3 machines the loop covers 2 to 5 and this gives
    // 6.
    return fmt::format("{} ({})", wanted, machines.size() + 3);
}

// Control characters go before the cut, so they don't use up the length allowed.
std::string clean_peer_name(std::string_view name) { return take_chars(without_controls(name), k_peer_name_chars); }

// The variable comes first and the file is read only when it is unset or not valid UTF-8. The name
// ends up in JSON, and nlohmann's dump throws on invalid UTF-8, so neither source may pass such
// bytes on.
std::string pc_name(const char* computer_name, const std::string& hostname_file) {
    std::string found;
    if (computer_name != nullptr && is_valid_utf8(computer_name)) {
        found = computer_name;
    } else if (auto text = read_file(hostname_file)) {
        found = decode_lossy(*text);
    }
    // A hostname file usually ends in a line break, which must not become part of the name. A name
    // of nothing but spaces ends up as the fallback.
    found = trim(found);
    return found.empty() ? "This PC" : found;
}

std::string pc_name() { return pc_name(std::getenv("COMPUTERNAME"), "/etc/hostname"); }

// Unlike own_hello this carries no link code, and answering it changes nothing on this PC.
Task<http::Reply> get_peer_hello(LinksDeps deps, http::Request) {
    auto settings = deps.settings->snapshot();
    co_return http::json_response(
        200, nlohmann::json{{"name", pc_name()}, {"orvel_desktop", true}, {"pc", settings.pc_id}, {"port", settings.port}});
}

// Answers as soon as the request is in the list; the person's decision travels later, in the
// welcome that peer_answer sends. The checks on the Hello come before anything is stored or shown.
Task<http::Reply> post_peer_ask(LinksDeps deps, http::Request request) {
    auto hello = read_hello(request.body);
    if (!hello)
        co_return http::text_response(422, "Failed to deserialize the JSON body into the target type: " + hello.error());
    constexpr std::string_view k_refused = "That isn't a PC to link with.";
    // Linking hands the asker a link code once the person allows it: only a
    // PC on the network may ask, never a stranger through the relay.
    if (request.headers.has("x-orvel-bridge-client")) co_return error_response(*deps.log, 400, k_refused);
    if (hello->pc.empty() || hello->code.empty()) co_return error_response(*deps.log, 400, k_refused);
    // Kept until the person answers or for five minutes: a stranger's
    // megabytes must not stay behind.
    if (hello->pc.size() > k_peer_pc_bytes || hello->code.size() > k_peer_code_bytes)
        co_return error_response(*deps.log, 400, k_refused);
    if (hello->pc == deps.settings->snapshot().pc_id) co_return error_response(*deps.log, 400, k_refused);
    // The address comes from the connection and only the port from the Hello, so a caller can't
    // name some other machine as the place its answer goes to.
    LinkRequest waiting{hello->pc, clean_peer_name(hello->name), hello->code,
                        fmt::format("{}:{}", request.peer_address, hello->port), deps.clock->now_ms(),
                        request.peer_address};
    auto added = deps.links->add_request(waiting, waiting.at);
    if (added == LinkState::Added::too_many)
        co_return error_response(*deps.log, 429, "Too many requests waiting on that PC.");
    if (added == LinkState::Added::elsewhere) {
        deps.log->add("err", fmt::format("Refused a link request as PC id {} from {}: a request of that PC "
                                         "from another address is waiting.",
                                         logged_pc(waiting.pc), request.peer_address));
        co_return error_body(409, "A request to link from that PC is already waiting from another address.");
    }
    deps.log->info(fmt::format(
        "{} wants to link with this PC, to send files. Allow it on the Other PCs page. (It asked from {}, PC id {}.)",
        waiting.name, request.peer_address, logged_pc(waiting.pc)));
    // Sent once the request is in the list, so whoever reads the list because of it finds the
    // request there.
    deps.events->state_changed();
    co_return http::json_response(200, nlohmann::json{{"waiting", true}});
}

Task<http::Reply> post_peer_welcome(LinksDeps deps, http::Request request) {
    auto hello = read_hello(request.body);
    if (!hello)
        co_return http::text_response(422, "Failed to deserialize the JSON body into the target type: " + hello.error());
    // The caller presented the code this PC gave the PC it asked: the Hello
    // must come from that very PC.
    if (request.caller.kind != http::Caller::linked_pc || request.caller.id != hello->pc)
        co_return error_response(*deps.log, 400, "This PC didn't ask to link.");
    // Comes after the caller check, so a welcome from the wrong PC can't use up the mark.
    if (!deps.links->take_asked(hello->pc)) co_return error_response(*deps.log, 400, "This PC didn't ask to link.");
    // The name is stored and logged without control characters, whole.
    auto add = [deps, name = without_controls(hello->name), reach = fmt::format("{}:{}", request.peer_address, hello->port),
                code = hello->code, pc = hello->pc]() -> MachineResult<std::string> {
        std::string kept_as = pick_linking_name(deps, name, pc);
        auto added = deps.machines->add(*deps.clock, *deps.log, kept_as, reach, code);
        if (!added) return tl::unexpected(added.error());
        // The code is confirmed under the same name the machine was stored with. held_by_other_pc
        // matches the two by name when this PC links again.
        auto confirmed = deps.link_codes->confirm(pc, kept_as);
        if (!confirmed) return tl::unexpected(MachineError{MachineFailure::not_saved, confirmed.error()});
        return kept_as;
    };
    auto added = co_await run_blocking(std::move(add));
    if (!added) {
        // Incomplete details are the caller's to mend; any other failure lies on this PC.
        const int status = added.error().kind == MachineFailure::incomplete ? 400 : 500;
        co_return error_response(*deps.log, status, added.error().text);
    }
    deps.log->info(fmt::format("Linked with {}: you can send each other files now.", *added));
    deps.events->state_changed();
    co_return http::json_response(200, nlohmann::json{{"linked", true}});
}

// Success means only that the other PC took the request. The link itself is made when its welcome
// arrives at post_peer_welcome.
Task<Result<void>> peer_link(LinksDeps deps, std::string reach, std::string pc) {
    // The code that PC will present with its welcome, and from then on with
    // every file it sends here.
    auto make = [link_codes = deps.link_codes, pc] { return link_codes->make_asked(pc); };
    // The code has to be kept before the ask goes out, since the other PC may present it as soon
    // as it has it.
    auto code = co_await run_blocking(std::move(make));
    if (!code) co_return fail(fmt::format("Couldn't keep the link code: {}", code.error()));
    std::string url = fmt::format("http://{}/v1/orvel/peer/ask", reach);
    auto sent = co_await post_hello(deps.client, *deps.settings, std::move(url), std::move(*code), std::string());
    if (sent && sent->status >= 200 && sent->status < 300) {
        deps.links->mark_asked(std::move(pc));
        co_return Result<void>{};
    }
    // A refused or unanswered ask leads to no welcome, so its code is taken back rather than left
    // on file.
    auto drop = [link_codes = deps.link_codes, pc] { return link_codes->drop_asked(pc); };
    (void)co_await run_blocking(std::move(drop));
    if (!sent) co_return fail("That PC didn't answer. Is Orvel Desktop open on it?");
    std::string message = error_message_of(sent->body);
    co_return fail(message.empty() ? "That PC said no." : message);
}

Task<Result<void>> peer_answer(LinksDeps deps, std::string pc, bool allow) {
    // Taken out before anything else, so a second click finds nothing and can't link twice.
    auto request = deps.links->take_request(pc);
    if (!request) co_return fail("That request has gone.");
    deps.events->state_changed();
    // A refusal is not sent to the asker; the request just disappears here.
    if (!allow) co_return Result<void>{};
    // The asker is stored with the code it gave, and gets a code of its own
    // for this PC.
    auto add = [deps, r = *request]() -> Result<std::string> {
        // The name is settled before either record is written, and both get the same one. If the
        // machine can't be stored, no code is made.
        std::string kept_as = pick_linking_name(deps, r.name, r.pc);
        auto added = deps.machines->add(*deps.clock, *deps.log, kept_as, r.reach, r.code);
        if (!added) return fail(added.error().text);
        auto made = deps.link_codes->make(r.pc, kept_as);
        if (!made) return fail(fmt::format("Couldn't keep the link code: {}", made.error()));
        return made;
    };
    auto code = co_await run_blocking(std::move(add));
    if (!code) co_return fail(code.error());
    std::string url = fmt::format("http://{}/v1/orvel/peer/welcome", request->reach);
    // The bearer is the code the asker made for this PC, by which it recognises the caller; the
    // body carries the new code it is to use from now on.
    auto sent = co_await post_hello(deps.client, *deps.settings, std::move(url), std::move(*code), request->code);
    deps.log->info(fmt::format("Linked with {}.", request->name));
    // What was stored above stays, so sending from here works even though the other side has not
    // been linked back.
    if (!sent || sent->status < 200 || sent->status >= 300)
        co_return fail(fmt::format("You can send files to {}, but it couldn't be told to link back. Ask it to link again.",
                                   request->name));
    co_return Result<void>{};
}

}  // namespace orvel
