// Ending programs by name: only this user's processes whose program file is
// named exactly so, each asked to end with SIGTERM. The children are copies of
// the test helper under names of their own, long enough that the kernel's
// 15-character process name can't stand in for the file name.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/end_programs.hpp"
#include "support/named_child.hpp"

namespace orvel::platform {
namespace {

using namespace std::chrono_literals;
using test::NamedChild;

// A name no other test or program on this machine uses.
std::string unique_name(const std::string& what) {
    return "orvel-end-" + what + "-" + std::to_string(::getpid());
}

TEST(EndPrograms, OnlyTheExactNameIsEnded) {
    const std::string name = unique_name("exact");
    NamedChild target(name), twin(name);
    // Every way a pattern, prefix or substring match would go wrong.
    NamedChild longer(name + "x"), earlier("x" + name), shorter(name.substr(0, name.size() - 1)),
        upper("ORVEL" + name.substr(5));
    for (auto* child : {&target, &twin, &longer, &earlier, &shorter, &upper}) ASSERT_TRUE(child->started());

    auto ended = end_programs_named(name);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, 2u);
    EXPECT_EQ(target.wait_end(5s), SIGTERM);
    EXPECT_EQ(twin.wait_end(5s), SIGTERM);
    for (auto* survivor : {&longer, &earlier, &shorter, &upper}) EXPECT_TRUE(survivor->running());
}

TEST(EndPrograms, NamesThatMatchNothing) {
    NamedChild child(unique_name("paths"));
    ASSERT_TRUE(child.started());
    // The file name is compared, never the path; an empty name is no name.
    auto by_path = end_programs_named(child.file().string());
    ASSERT_TRUE(by_path);
    EXPECT_EQ(*by_path, 0u);
    EXPECT_FALSE(end_programs_named(""));
    auto nobody = end_programs_named(unique_name("nobody"));
    ASSERT_TRUE(nobody);
    EXPECT_EQ(*nobody, 0u);
    EXPECT_TRUE(child.running());
}

TEST(EndPrograms, AProgramWhoseFileWasReplacedIsStillEnded) {
    // An update swaps the file under a running program; the kernel then marks
    // the program's link as deleted, and it is still that program.
    const std::string name = unique_name("replaced");
    NamedChild child(name);
    ASSERT_TRUE(child.started());
    std::filesystem::remove(child.file());
    auto ended = end_programs_named(name);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 1u);
    EXPECT_EQ(child.wait_end(5s), SIGTERM);
}

}  // namespace
}  // namespace orvel::platform
