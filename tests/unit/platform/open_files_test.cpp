// Raising the soft open-file limit of the test process itself; the limit it
// had is put back afterwards.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "platform/open_files.hpp"

namespace orvel {
namespace {

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower";
    rlimit lowered = before;
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    auto raised = platform::raise_open_file_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::setrlimit(RLIMIT_NOFILE, &before);

    ASSERT_TRUE(raised) << raised.error();
    EXPECT_EQ(raised->soft, now.rlim_cur);
    EXPECT_EQ(raised->hard, before.rlim_max);
    if (before.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(now.rlim_cur, before.rlim_max);
    }
    EXPECT_GT(now.rlim_cur, 64u);
    // Raising again changes nothing.
    auto again = platform::raise_open_file_limit();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->hard, before.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace orvel
