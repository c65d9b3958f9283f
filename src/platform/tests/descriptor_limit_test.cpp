// The start's raise of the descriptor limit, from a session's low soft
// limit to the hard one.

#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace ombrix::platform {
namespace {

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max <= 256) GTEST_SKIP() << "a hard limit of " << files.rlim_max << " leaves nothing to raise";
  const rlimit original = files;
  files.rlim_cur = 256;  // as a session that starts programs low would
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  const auto raised = raise_descriptor_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  // Already at the hard limit, it stays there.
  const auto again = raise_descriptor_limit();
  ::setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(raised) << raised.error().message;
  EXPECT_EQ(raised->soft_before, 256u);
  EXPECT_EQ(raised->soft, original.rlim_max);
  EXPECT_EQ(raised->hard, original.rlim_max);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->soft_before, original.rlim_max);
  EXPECT_EQ(again->soft, original.rlim_max);
}

}  // namespace
}  // namespace ombrix::platform
