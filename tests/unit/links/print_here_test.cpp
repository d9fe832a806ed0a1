// Printing through `lp`: a fake one on PATH records what it was given, says
// no, or never ends; without one the failure says what is missing.

#include <fstream>

#include <gtest/gtest.h>

#include "links/inbox.hpp"
#include "platform/printing.hpp"
#include "support/temp_dir.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PrintingTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so bin exists by the time path_env reads its path.
    // With PATH set to that one folder, no lp installed on the PC can take part.
    PrintingTest() : path_env("PATH", bin.path().c_str()) {}

    // An `lp` that runs `script` (a /bin/sh body).
    void fake_lp(const std::string& script) {
        // The temporary stream closes at the end of its statement, so the script is complete
        // before anything runs it. The owner's execute right is needed too, or the system would
        // decline to start it.
        fs::path lp = bin.path() / "lp";
        std::ofstream(lp) << "#!/bin/sh\n" << script << "\n";
        fs::permissions(lp, fs::perms::owner_all);
    }

    test::TempDir bin;
    test::TempDir files;
    test::ScopedEnv path_env;
};

TEST_F(PrintingTest, TheFileIsHandedToLpAsOneAbsoluteArgument) {
    fs::path record = files.path() / "args";
    // Each argument gets a bracketed line of its own, so a split name or an added option would
    // show up as more text than the single line expected below.
    fake_lp("for a in \"$@\"; do echo \"[$a]\"; done > '" + record.string() + "'");
    // The leading hyphen and the space make a name that could pass for an option or break in two.
    // The full path starts with a slash instead.
    fs::path document = files.path() / "-my file.pdf";
    std::ofstream(document) << "%PDF";
    ASSERT_TRUE(print_here(document));
    std::ifstream in(record);
    std::string args{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(args, "[" + document.string() + "]\n");
}

TEST_F(PrintingTest, RefusalsAndAMissingLpAreSaidApart) {
    fs::path document = files.path() / "a.pdf";
    std::ofstream(document) << "%PDF";
    // This call must come before the first fake_lp, while the folder on PATH is still empty.
    auto missing = print_here(document);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Couldn't start printing: lp (the CUPS printing command) couldn't be run"))
        << missing.error();

    fake_lp("echo 'lp: Error - no default destination available.' >&2; exit 1");
    auto refused = print_here(document);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The printer wouldn't take it: lp: Error - no default destination available.");

    fake_lp("exec sleep 30");
    auto slow = platform::print_file(document, 300ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, platform::PrintFailure::refused);
}

}  // namespace
}  // namespace orvel
