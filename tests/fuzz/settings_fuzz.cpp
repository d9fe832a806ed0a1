// The strict reader of settings.json: whatever it takes, the writer saves in
// a form it reads back as the same record (secrets protected and opened again).

#include "app/settings.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    auto read = [](std::string_view text) { return parse_settings(text, fuzz::secrets()); };
    auto write = [](const Settings& settings) { return settings_file_text(settings, fuzz::secrets()); };
    fuzz::expect_written_reads_back(fuzz::text_of(data, size), read, write);
    return 0;
}
