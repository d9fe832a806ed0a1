// The strict reader of devices.json: whatever it takes, the writer saves as
// text that reads back as the same store and is written again byte for byte.

#include "app/devices.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    auto written = fuzz::expect_written_reads_back(fuzz::text_of(data, size), parse_devices, devices_file_text);
    if (written)
        fuzz::expect(devices_file_text(*parse_devices(*written)) == *written,
                     "the store is written the same way twice");
    return 0;
}
