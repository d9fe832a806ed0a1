// The page a browser comes back to at the end of a sign-in (the ChatGPT one
// and the Google Drive one), decided from the bytes of the request as the
// listener read them. A code is taken only with this attempt's own state and
// only as the query holds it (read by the routes' strict decoder wherever it
// takes the query); every decision has its status, and the page shows the
// text escaped, in valid UTF-8, with a length that is its own.

#include <map>
#include <optional>
#include <string>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "http/sign_in_callback.hpp"
#include "links/drive_sign_in.hpp"

namespace {

using namespace orvel;
using Outcome = CallbackDecision::Outcome;

constexpr std::string_view k_state = "Yq3b_0PZ8aKfR2tQwC9dVg";

// The query of the request's target as the strict decoder reads it, when it does.
std::optional<std::map<std::string, std::string>> strict_callback_query(std::string_view request) {
    const std::string target = callback_target(request);
    auto question = target.find('?');
    return fuzz::strict_query(question == std::string::npos ? "" : target.substr(question + 1));
}

void check_page(const CallbackDecision& decision) {
    fuzz::expect(is_valid_utf8(decision.page_text) && is_valid_utf8(decision.value), "the texts are valid UTF-8");
    const std::string page = callback_page(decision.status, decision.page_text);
    const auto head_end = page.find("\r\n\r\n");
    fuzz::expect(head_end != std::string::npos, "the page has a head");
    const std::string body = page.substr(head_end + 4);
    fuzz::expect(page.find("Content-Length: " + std::to_string(body.size()) + "\r\n") != std::string::npos,
                 "the page's length is its own");
    const auto shown = body.find("<h2>") + 4;
    const std::string text = body.substr(shown, body.rfind("</h2>") - shown);
    fuzz::expect(text.find_first_of("<>\"'") == std::string::npos, "the text is shown escaped");
}

void check_decision(const CallbackDecision& decision, std::string_view request) {
    const int expected_status = decision.outcome == Outcome::code ? 200 : decision.outcome == Outcome::failed ? 400 : 404;
    fuzz::expect(decision.status == expected_status, "each decision has its status");
    check_page(decision);
    if (decision.outcome != Outcome::code) return;
    auto query = strict_callback_query(request);
    if (!query) return;
    fuzz::expect(query->count("state") && (*query)["state"] == k_state, "a code comes only with our own state");
    fuzz::expect(!query->count("error"), "a failed sign-in gives no code");
    fuzz::expect(query->count("code") && (*query)["code"] == decision.value, "the code is the one sent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view request = fuzz::text_of(data, size);
    const std::string target = callback_target(request);
    fuzz::expect(is_valid_utf8(target) && target.find_first_of(" \n") == std::string::npos,
                 "the target is one field of valid UTF-8");

    CallbackDecision chatgpt = decide_callback(request, k_state);
    check_decision(chatgpt, request);
    if (!target.starts_with(k_callback_path))
        fuzz::expect(chatgpt.outcome == Outcome::keep_waiting, "another path keeps the wait going");

    check_decision(gdrive::decide_drive_callback(request, k_state), request);
    return 0;
}
