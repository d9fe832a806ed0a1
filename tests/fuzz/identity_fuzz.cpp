// The reader of identity.json: whatever it takes, the writer saves in a form
// it reads back as the same identity (secrets protected and opened again).

#include "app/identity.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    auto read = [](std::string_view text) { return parse_identity(text, fuzz::secrets()); };
    auto write = [](const Identity& identity) { return identity_file_text(identity, fuzz::secrets()); };
    fuzz::expect_written_reads_back(fuzz::text_of(data, size), read, write);
    return 0;
}
