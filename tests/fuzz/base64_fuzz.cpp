// Base64 decoding (standard and URL-safe alphabets, padding optional):
// whatever it takes, both encoders write back as text that decodes to the
// same bytes; and any bytes encoded decode to themselves.

#include "core/encoding.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    const std::string_view input = fuzz::text_of(data, size);

    fuzz::expect(base64_decode(base64_encode(input)) == input, "encoded bytes decode to themselves");
    fuzz::expect(base64_decode(base64url_encode(input)) == input, "URL-safe encoded bytes decode to themselves");

    auto decoded = base64_decode(input);
    if (!decoded) return 0;
    fuzz::expect(base64_decode(base64_encode(*decoded)) == decoded, "decoded bytes encode and decode again");
    fuzz::expect(base64_decode(base64url_encode(*decoded)) == decoded,
                 "decoded bytes encode URL-safe and decode again");
    return 0;
}
