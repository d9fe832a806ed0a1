// The answers that come before or instead of a handler, and the one catch-all
// around every handler.

#include <algorithm>
#include <exception>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <boost/url/pct_string_view.hpp>

#include "core/result.hpp"
#include "core/text.hpp"
#include "http/api.hpp"
#include "http/json_quick.hpp"

namespace orvel::http {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return segments;
        start = slash + 1;
    }
}

bool is_param(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// The segments of a pattern with "{name}" or "{*name}" parts; none for a
// pattern that only matches itself.
std::vector<std::string> pattern_segments(std::string_view pattern) {
    if (pattern.find('{') == std::string_view::npos) return {};
    std::vector<std::string> segments;
    for (auto segment : split_path(pattern)) segments.emplace_back(segment);
    return segments;
}

// `have` is `path` split at its slashes.
bool match_segments(const std::vector<std::string>& want, const std::vector<std::string_view>& have,
                    std::string_view path, std::map<std::string, std::string>& params) {
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (i >= have.size()) return false;
        std::string_view segment = want[i];
        if (!is_param(segment)) {
            if (segment != have[i]) return false;
            continue;
        }
        std::string_view name = segment.substr(1, segment.size() - 2);
        if (name.starts_with('*')) {
            // The rest of the path, slashes included, as long as there is some.
            std::size_t offset = static_cast<std::size_t>(have[i].data() - path.data());
            std::string_view rest = path.substr(offset);
            if (rest.empty()) return false;
            params[std::string(name.substr(1))] = std::string(rest);
            return true;
        }
        if (have[i].empty()) return false;
        params[std::string(name)] = std::string(have[i]);
    }
    return want.size() == have.size();
}

bool is_json_content_type(const Headers& headers) {
    std::string value = headers.visible("content-type");
    std::string mime = to_lower_ascii(value.substr(0, value.find(';')));
    while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.pop_back();
    if (!mime.starts_with("application/")) return false;
    std::string_view subtype = std::string_view(mime).substr(12);
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// The parser's message without its "[json.exception.…] " tag.
std::string parser_message(const nlohmann::json::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with('[')) {
        auto end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

// Builds the tree as nlohmann's own reader does, counting as it goes and
// stopping the parser at a limit, so a refused body never becomes a whole
// tree first. (The parser's public callback is no use here: it slows a large
// body down a hundredfold.)
class LimitedReader : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

public:
    LimitedReader(nlohmann::json& root, std::size_t item_limit) : Base(root, true), m_item_limit(item_limit) {}

    bool null() { return count() && Base::null(); }
    bool boolean(bool value) { return count() && Base::boolean(value); }
    bool number_integer(number_integer_t value) { return count() && Base::number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return count() && Base::number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) {
        return count() && Base::number_float(value, text);
    }
    bool string(string_t& value) { return count() && Base::string(value); }
    bool key(string_t& value) { return count() && Base::key(value); }
    bool start_object(std::size_t size) { return open() && Base::start_object(size); }
    bool start_array(std::size_t size) { return open() && Base::start_array(size); }
    bool end_object() { return close() && Base::end_object(); }
    bool end_array() { return close() && Base::end_array(); }

    // Why the reader stopped, when a limit stopped it.
    const std::string& refusal() const { return m_refusal; }

private:
    bool count() {
        if (++m_items <= m_item_limit) return true;
        m_refusal = fmt::format("more than {} values and keys", m_item_limit);
        return false;
    }
    bool open() {
        if (++m_depth <= k_json_depth_limit) return count();
        m_refusal = fmt::format("nesting deeper than {} levels", k_json_depth_limit);
        return false;
    }
    bool close() {
        --m_depth;
        return true;
    }

    std::size_t m_item_limit;
    std::size_t m_items = 0;
    std::size_t m_depth = 0;
    std::string m_refusal;
};

// Why a JSON text couldn't be read: past a limit, or not JSON at all.
struct JsonRefusal {
    std::string reason;
    bool past_limit = false;
};

// With `skim`, the document may hold only what it keeps; `skimmed` says
// whether it does.
tl::expected<nlohmann::json, JsonRefusal> read_json_limited(std::string_view text, std::size_t item_limit,
                                                           const std::optional<JsonSkim>& skim = std::nullopt,
                                                           bool* skimmed = nullptr) {
    auto quick = skim ? read_json_quickly(text, item_limit, k_json_depth_limit, *skim)
                      : read_json_quickly(text, item_limit, k_json_depth_limit);
    if (quick) {
        if (skimmed) *skimmed = skim.has_value();
        return std::move(*quick);
    }
    // nlohmann's reader takes a NUL byte for the end of the text and would
    // hand back the document before it, whatever follows.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return tl::unexpected(JsonRefusal{fmt::format("a NUL byte at offset {}", nul)});
    nlohmann::json root;
    LimitedReader reader(root, item_limit);
    try {
        if (!nlohmann::json::sax_parse(text, &reader)) {
            if (reader.refusal().empty()) return tl::unexpected(JsonRefusal{"the reader stopped"});
            return tl::unexpected(JsonRefusal{reader.refusal(), true});
        }
    } catch (const nlohmann::json::exception& e) {
        return tl::unexpected(JsonRefusal{parser_message(e)});
    }
    return root;
}

Result<std::string> decode_component(std::string_view encoded) {
    // In form encoding "+" is a blank; a real plus arrives as "%2B".
    std::string plain(encoded);
    std::replace(plain.begin(), plain.end(), '+', ' ');
    auto checked = boost::urls::make_pct_string_view(plain);
    if (!checked) return fail(checked.error().message());
    std::string decoded = checked->decode();
    if (!is_valid_utf8(decoded)) return fail("invalid UTF-8");
    return decoded;
}

// Form-style decoding: "+" is a blank, a key given twice keeps its last value.
Result<std::map<std::string, std::string>> decode_query(std::string_view query) {
    std::map<std::string, std::string> values;
    for (auto [raw_key, raw_value] : query_pairs(query)) {
        auto key = decode_component(raw_key);
        if (!key) return tl::unexpected(key.error());
        auto value = decode_component(raw_value);
        if (!value) return tl::unexpected(value.error());
        values[std::move(*key)] = std::move(*value);
    }
    return values;
}

std::optional<Response> check_query(Request& request) {
    auto values = decode_query(request.query);
    if (!values) return text_response(400, "Failed to deserialize query string: " + values.error());
    request.query_values = std::move(*values);
    return std::nullopt;
}

// A body limit as a person reads it: "64 MB", "1 MB", "64 KB". A limit that
// isn't a whole number of the larger unit goes in the smaller one, so the
// words never round a limit up past what was refused.
std::string router_limit_words(std::size_t bytes) {
    constexpr std::size_t kib = 1024;
    constexpr std::size_t mib = kib * kib;
    if (bytes >= mib && bytes % mib == 0) return fmt::format("{} MB", bytes / mib);
    if (bytes >= kib && bytes % kib == 0) return fmt::format("{} KB", bytes / kib);
    return fmt::format("{} bytes", bytes);
}

// The refusals of a route that reads its body, before its handler runs. A
// body past its caller's limits gets `limit_answer`'s form when there is one.
std::optional<Response> check_body(const RouteOptions& options, Request& request,
                                   std::optional<std::size_t> limit_passed, const Router::LimitAnswer& limit_answer) {
    if (options.body == BodyUse::none) return std::nullopt;
    if (options.body == BodyUse::json && !is_json_content_type(request.headers))
        return text_response(415, "Expected request with `Content-Type: application/json`");
    if (limit_passed) {
        std::string text = fmt::format("That request is larger than {}, the most this PC takes at once.",
                                       router_limit_words(*limit_passed));
        if (limit_answer) return limit_answer(413, std::move(text));
        return text_response(413, std::move(text));
    }
    if (options.body != BodyUse::json) return std::nullopt;
    bool skimmed = false;
    auto parsed =
        read_json_limited(request.body, json_item_limit(options, request.caller.kind), options.json_skim, &skimmed);
    if (!parsed) {
        std::string text = "Failed to parse the request body as JSON: " + parsed.error().reason;
        if (parsed.error().past_limit && limit_answer) return limit_answer(400, std::move(text));
        return text_response(400, std::move(text));
    }
    if (options.json_shape) {
        if (auto reason = options.json_shape(*parsed))
            return text_response(422, "Failed to deserialize the JSON body into the target type: " + *reason);
    }
    request.json = std::move(*parsed);
    request.json_skimmed = skimmed;
    return std::nullopt;
}

// The first field of a handler's answer that can't go out as it is; a value
// with a line break in it would end the head and start fields of its own.
std::optional<std::string> unsendable_field(const Reply& reply) {
    const Headers& headers = std::visit([](const auto& answer) -> const Headers& { return answer.headers; }, reply);
    for (const auto& [name, value] : headers)
        if (!valid_token(name) || !valid_header_value(value)) return name;
    return std::nullopt;
}

}  // namespace

struct Router::Match {
    const Route* route = nullptr;  // null: the path is known but not for this method
    std::string allow;
    std::map<std::string, std::string> params;
};

Router::Router(std::vector<Route> routes, ErrorAnswer on_error, AccessCheck access_check, LimitAnswer limit_answer)
    : m_routes(std::move(routes)),
      m_on_error(std::move(on_error)),
      m_access_check(std::move(access_check)),
      m_limit_answer(std::move(limit_answer)) {
    ORVEL_CHECK(m_on_error);
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& route : m_routes) {
        ORVEL_CHECK(route.handler);
        // A route that forgot to say who may call it must not go out open.
        ORVEL_CHECK(!m_access_check || route.access);
        ORVEL_CHECK(seen.emplace(route.method, route.path).second);
    }
    for (std::size_t i = 0; i < m_routes.size(); ++i) {
        auto segments = pattern_segments(m_routes[i].path);
        if (segments.empty()) {
            m_exact[m_routes[i].path].push_back(i);
        } else {
            const std::string& path = m_routes[i].path;
            m_patterned.push_back({i, path.substr(0, path.find('{')), std::move(segments)});
        }
    }
}

std::optional<Router::Match> Router::find(const Request& request) const {
    std::vector<std::pair<const Route*, std::map<std::string, std::string>>> candidates;
    if (auto exact = m_exact.find(request.path); exact != m_exact.end()) {
        for (std::size_t i : exact->second) candidates.emplace_back(&m_routes[i], std::map<std::string, std::string>());
    }
    // The request's path is split once, when a pattern's fixed start fits it.
    std::optional<std::vector<std::string_view>> have;
    for (const auto& pattern : m_patterned) {
        if (!std::string_view(request.path).starts_with(pattern.prefix)) continue;
        if (!have) have = split_path(request.path);
        std::map<std::string, std::string> params;
        if (match_segments(pattern.segments, *have, request.path, params))
            candidates.emplace_back(&m_routes[pattern.index], std::move(params));
    }
    if (have) {
        // In the routes' order, as the first that fits a method wins.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    if (candidates.empty()) return std::nullopt;
    auto pick = [&](std::string_view method) -> std::optional<Match> {
        for (auto& [route, params] : candidates)
            if (route->method == method) return Match{route, {}, params};
        return std::nullopt;
    };
    if (auto m = pick(request.method)) return m;
    if (request.method == "HEAD")
        if (auto m = pick("GET")) return m;
    if (auto m = pick("*")) return m;
    Match refused;
    for (auto& [route, params] : candidates) {
        if (!refused.allow.empty()) refused.allow += ",";
        refused.allow += route->method;
        if (route->method == "GET") refused.allow += ",HEAD";
    }
    return refused;
}

Task<Router::Admission> Router::admit(Request& request) const {
    auto match = find(request);
    if (!match) co_return Admission{nullptr, empty_response(404)};
    if (!match->route) {
        Response refused = empty_response(405);
        refused.headers.set("allow", match->allow);
        co_return Admission{nullptr, std::move(refused)};
    }
    const Route& route = *match->route;
    request.params = std::move(match->params);
    if (m_access_check) {
        auto checked = co_await m_access_check(request, *route.access);
        if (auto* refused = std::get_if<Response>(&checked)) co_return Admission{nullptr, std::move(*refused)};
        request.caller = std::get<CallerSeen>(std::move(checked));
    }
    co_return Admission{&route, std::nullopt};
}

Task<Reply> Router::handle(Request request, std::optional<std::size_t> body_limit_passed) const {
    Admission admission = co_await admit(request);
    if (!admission.route) co_return std::move(*admission.refusal);
    co_return co_await respond(*admission.route, std::move(request), body_limit_passed);
}

Task<Reply> Router::respond(const Route& route, Request request, std::optional<std::size_t> body_limit_passed) const {
    if (route.options.query) {
        if (auto refused = check_query(request)) co_return std::move(*refused);
    }
    if (auto refused = check_body(route.options, request, body_limit_passed, m_limit_answer))
        co_return std::move(*refused);

    std::string failure;
    try {
        Reply reply = co_await route.handler(std::move(request));
        auto unsendable = unsendable_field(reply);
        if (!unsendable) co_return reply;
        failure = "bad value for header " + *unsendable;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    co_return m_on_error(std::move(failure));
}

Result<nlohmann::json> parse_json_within(std::string_view text, std::size_t item_limit) {
    auto parsed = read_json_limited(text, item_limit);
    if (!parsed) return fail(std::move(parsed.error().reason));
    return std::move(*parsed);
}

Result<nlohmann::json> parse_json_text(std::string_view text) {
    // Upstream servers the person chose may send long answers (log
    // probabilities run to many values); only the nesting is limited.
    return parse_json_within(text, std::numeric_limits<std::size_t>::max());
}

void Router::report_stream_failure(std::string reason) const { (void)m_on_error(std::move(reason)); }

}  // namespace orvel::http
