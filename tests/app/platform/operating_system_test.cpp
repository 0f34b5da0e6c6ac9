/*
 * Tests that memberOfAnyGroup is true when any listed group is this process's, and false for
 * unknown names or an empty list.
 */
#include "platform/operating_system.h"

#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace norvale::app::platform {
namespace {

TEST(OperatingSystemTest, MembershipOfNamedGroups) {
  const group* own = ::getgrgid(::getegid());
  // Skipped when the effective group has no name to look up.
  if (own == nullptr) GTEST_SKIP() << "this process's group has no name";
  const std::string name = own->gr_name;
  EXPECT_TRUE(memberOfAnyGroup({"no-such-group-norvale", name}));
  EXPECT_FALSE(memberOfAnyGroup({"no-such-group-norvale"}));
  EXPECT_FALSE(memberOfAnyGroup({}));
}

}  // namespace
}  // namespace norvale::app::platform
