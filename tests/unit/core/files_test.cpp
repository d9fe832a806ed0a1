#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace orvel {
namespace {

TEST(ReadFile, GivesTheWholeFileOrTheSystemsReason) {
    test::TempDir dir;
    std::string bytes("a\0b\r\nc", 6);
    std::ofstream(dir.path() / "present", std::ios::binary) << bytes;
    EXPECT_EQ(read_file(dir.path() / "present").value_or("(failed)"), bytes);

    auto missing = read_file(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace orvel
