// Base32 decoding of one-time-code secrets: whatever it takes encodes back to
// text that decodes to the same key; any bytes encoded decode to themselves;
// a secret, readable or not, is checked against a code without harm.

#include "app/twofa.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    const std::string_view input = fuzz::text_of(data, size);

    fuzz::expect(base32_decode(base32_encode(input)) == input, "encoded bytes decode to themselves");

    auto decoded = base32_decode(input);
    if (decoded) {
        fuzz::expect(base32_decode(base32_encode(*decoded)) == decoded, "decoded bytes encode and decode again");
        const std::string code = hotp_code(*decoded, size);
        fuzz::expect(code.size() == 6 && code.find_first_not_of("0123456789") == std::string::npos,
                     "a code is six digits");
        fuzz::expect(totp_check_at(input, code, static_cast<std::int64_t>(size) * 30'000),
                     "the code of the current step is taken");
    }
    (void)totp_check_at(input, "123456", 1'700'000'000'000);
    return 0;
}
