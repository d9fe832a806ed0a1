// The ChatGPT tokens' claims and the token endpoint's answer: whatever a
// token or an answer holds, reading it never throws or crashes, and a token
// built around claims that were read gives the same claims back.

#include <nlohmann/json.hpp>

#include "backends/chatgpt/token.hpp"
#include "fuzz_support.hpp"
#include "core/encoding.hpp"
#include "http/api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    const std::string_view input = fuzz::text_of(data, size);

    auto claims = jwt_claims(input);
    (void)token_account_id(input);
    (void)id_token_email(input);
    if (claims) {
        auto again = jwt_claims("h." + base64url_encode(claims->dump()) + ".s");
        fuzz::expect(again.has_value() && *again == *claims, "claims written into a token read back the same");
    }

    // The same bytes as the token endpoint's answer, with and without an
    // earlier sign-in to fall back on.
    if (auto answer = http::parse_json_text(input)) {
        (void)parse_token_response(*answer, std::nullopt, 1'700'000'000'000);
        Tokens previous;
        previous.access = "h.e30.s";
        previous.refresh = "r";
        previous.id_token = "h.e30.s";
        (void)parse_token_response(*answer, previous, 1'700'000'000'000);
    }
    return 0;
}
