#include "links/links_routes.hpp"

#include "links/files.hpp"
#include "links/inbox.hpp"
#include "links/machines.hpp"
#include "links/media_apps.hpp"
#include "links/media_hello.hpp"
#include "links/media_proxy.hpp"
#include "links/peers.hpp"
#include "links/peers_where.hpp"

namespace orvel {
namespace {

// The inbox takes a linked PC's link code, and the phone's own credential
// too: a PC the phone added holds this PC's access code (and, under two-step
// verification, a verified phone's token), which gives it nothing the phone
// couldn't already do here.
constexpr http::Access k_inbox_callers{http::Caller::linked_pc | http::Caller::phone, labels::inbox};

}  // namespace

void add_links_routes(RouteTable& table, const LinksDeps& deps) {
    using namespace routes;
    table.insert(table.end(), {
        row("GET", "/v1/orvel/files/list", phone(labels::files), with(deps, get_files_list), http::k_query),
        row("GET", "/v1/orvel/files/get", phone(labels::files), with(deps, get_files_get), http::k_query),
        row("POST", "/v1/orvel/files/put", phone(labels::files),
            with(deps, post_files_put), {http::BodyUse::bytes, true}),
        row("GET", "/v1/orvel/machines", phone(labels::machines), with(deps, get_machines)),
        row("POST", "/v1/orvel/machines", phone(labels::machines), with(deps, post_machines), http::k_json_body),
        row("POST", "/v1/orvel/machines/forget", phone(labels::machines),
            with(deps, post_machines_forget), http::k_json_body),
        row("POST", "/v1/orvel/inbox", k_inbox_callers, with(deps, post_inbox), http::k_json_body),
        row("POST", "/v1/orvel/inbox/stream", k_inbox_callers,
            with(deps, post_inbox_stream), {http::BodyUse::stream, true}),
        row("GET", "/v1/orvel/where", phone(labels::orvel), with(deps, get_where)),
        row("GET", "/v1/orvel/peer/hello", open, with(deps, get_peer_hello)),
        row("POST", "/v1/orvel/peer/ask", open, with(deps, post_peer_ask), hello_body()),
        row("POST", "/v1/orvel/peer/welcome", from_pc(labels::linking), with(deps, post_peer_welcome), hello_body()),
        row("*", "/v1/orvel/media/tool/{port}/{*rest}", phone(labels::media), with(deps, any_media_tool),
            http::k_streamed_body),
        row("GET", "/v1/orvel/media/hello", phone(labels::media), with(deps, get_media_hello)),
        row("GET", "/v1/orvel/media/progress", phone(labels::media), with(deps, get_media_progress), http::k_query),
    });
}

}  // namespace orvel
