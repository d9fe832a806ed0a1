#pragma once
// Linking two PCs of the same person. The asking PC sends its Hello to the
// other PC's ask route; the person there allows it, which stores the asker as
// a machine and sends that PC's own Hello to the asker's welcome route, which
// stores it in turn. Each side gives the other a link code of its own, which
// opens only what a linked PC needs here: this PC's access code never leaves
// it toward another PC.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "http/api.hpp"
#include "links/deps.hpp"

namespace orvel {

struct LinkCode;
struct Machine;

namespace http {
struct ClientRequest;
struct ClientResponse;
}  // namespace http

// The record two PCs exchange when they link.
struct Hello {
    std::string name;  // the sender's PC name
    std::string code;  // the link code the sender made for the receiver
    std::uint16_t port = 0;
    std::string pc;  // the sender's PC id

    bool operator==(const Hello&) const = default;
};

// Strict reader of a Hello body: all four keys, once each, with their types
// (`port` an integer 0 to 65535); other keys are skipped. The failure is the
// reader's detail, e.g. "missing field `pc`".
Result<Hello> read_hello(std::string_view body);
// The same for a body already parsed (a repeated key can't be seen there):
// the route's shape check before its handler runs.
Result<Hello> hello_from_json(const nlohmann::json& value);
// The route options of a Hello body: JSON, and a Hello.
http::RouteOptions hello_body();
// This PC's Hello, from its settings, carrying `link_code` (the code made for
// the PC it goes to): as an untyped object, so its keys go out sorted.
nlohmann::json own_hello(const SettingsStore& settings, const std::string& link_code);

// One waiting request of another PC to link with this one.
struct LinkRequest {
    std::string pc;     // the asker's PC id as sent
    std::string name;   // cleaned: no control characters, at most 40 characters
    std::string code;   // the link code the asker made for this PC
    std::string reach;  // the address it asked from, ":" and its port
    std::int64_t at = 0;  // arrival, ms since the epoch
    std::string from;   // the address it asked from, the one the person is shown

    bool operator==(const LinkRequest&) const = default;
};

// A request has expired from this age on; nothing removes it but a pruning.
inline constexpr std::int64_t k_link_request_life_ms = 300'000;
// Requests are counted per address the asks came from, so a stranger's junk
// asks can't keep a real PC out; the whole list has a bound too, and once it
// is full a new address still gets in: the address holding the most waiting
// requests gives up its oldest.
inline constexpr std::size_t k_link_requests_per_address = 3;
inline constexpr std::size_t k_link_requests_waiting = 64;
inline constexpr std::size_t k_peer_name_chars = 40;
// An ask whose PC id or code is longer than this is no PC's: ids are eight
// characters and codes a few dozen.
inline constexpr std::size_t k_peer_pc_bytes = 128;
inline constexpr std::size_t k_peer_code_bytes = 256;

// The waiting link requests of other PCs and the PCs this PC asked. Every
// read and change is one short step under its lock, never across a network
// call, a file write or logging.
class LinkState {
public:
    enum class Added {
        waiting,    // kept (replacing the asker's earlier request from the same address)
        elsewhere,  // a request under that PC id waits from another address, which stays as it was
        too_many,   // its address has three waiting
    };
    // Drops every expired request, then keeps `request` as `Added` says;
    // requests are told apart by their `from`. A full list makes room by
    // dropping the oldest request of the address that holds the most.
    Added add_request(LinkRequest request, std::int64_t now);
    // The requests still waiting, oldest first; expired ones are dropped.
    std::vector<LinkRequest> waiting(std::int64_t now);
    // Takes the first request from `pc`, whatever its age.
    std::optional<LinkRequest> take_request(std::string_view pc);

    void mark_asked(std::string pc);
    // Removes `pc` from the asked set; false when it wasn't there.
    bool take_asked(const std::string& pc);
    std::set<std::string> asked() const;

private:
    struct Links {
        std::vector<LinkRequest> requests;
        std::set<std::string> asked;
    };
    Guarded<Links> m_links;
};

// Answers of other PCs are small; a body past this is cut off, so a host on
// the network can't make this PC hold more than that.
inline constexpr std::size_t k_peer_answer_limit = 64 * 1024;

// What another PC's error answer says (the `message` of its `error`); empty
// when the body is no such answer.
std::string error_message_of(std::string_view body);
// `request` through `client`, its body read up to `limit` bytes (a longer one
// fails the exchange). A redirect is never followed: it is the answer.
Task<Result<http::ClientResponse>> send_bounded(std::shared_ptr<http::Client> client, http::ClientRequest request,
                                                std::size_t limit);

// A name from another PC as it may be stored and shown: control characters
// dropped, the first 40 characters kept.
std::string clean_peer_name(std::string_view name);

// This PC's display name: COMPUTERNAME when set as valid UTF-8, else the
// file /etc/hostname, trimmed; "This PC" when that leaves nothing. The second
// form takes the variable's value and the file, for tests.
std::string pc_name();
std::string pc_name(const char* computer_name, const std::string& hostname_file);

// The name a PC that links as `name` is kept under here (trimmed): its own,
// unless a machine of another PC goes by it (names compared as machine names
// are); then the first of "{name} (2)", "{name} (3)", … that no other PC's
// machine goes by. A machine is the PC `pc`'s when its reach is that PC id
// or the link code this PC gave for its name is held by `pc`. One PC never
// takes another's place by its name.
std::string name_for_linking_pc(std::string_view name, std::string_view pc, const std::vector<Machine>& machines,
                                const std::vector<LinkCode>& codes);

// GET /v1/orvel/peer/hello: who this PC is, to anyone.
Task<http::Reply> get_peer_hello(LinksDeps deps, http::Request request);
// POST /v1/orvel/peer/ask: another PC asks to link; it waits for the person.
Task<http::Reply> post_peer_ask(LinksDeps deps, http::Request request);
// POST /v1/orvel/peer/welcome: a PC this PC asked has said yes.
Task<http::Reply> post_peer_welcome(LinksDeps deps, http::Request request);

// Sends this PC's Hello to the ask route at `reach` ("host:port"); on a 2xx
// answer `pc` joins the asked set. Fails with a text for the person.
Task<Result<void>> peer_link(LinksDeps deps, std::string reach, std::string pc);
// Answers the waiting request of `pc`: on allow, stores that PC as a machine
// and welcomes it; on deny, nothing is sent. Fails with a text for the person.
Task<Result<void>> peer_answer(LinksDeps deps, std::string pc, bool allow);

}  // namespace orvel
