// The network's links as the kernel lists them, in a private network namespace of the test.
#include "platform/network_links.h"

#include <gtest/gtest.h>

#include "harness/private_network.h"

namespace norvale::app::platform {
namespace {

TEST(NetworkLinksTest, EveryLinkOfThisNamespaceWithItsKind) {
  std::string why;
  const auto ns = testing::PrivateNetworkNamespace::enter(why);
  if (!ns) GTEST_SKIP() << why;
  EXPECT_EQ(listNetworkLinks(), (std::vector<NetworkLink>{{"lo", ""}}));
  if (const auto error = ns->ip({"link", "add", "tveth", "type", "veth", "peer", "name", "pveth"})) {
    GTEST_SKIP() << "this kernel makes no veth links: " << *error;
  }
  ASSERT_EQ(ns->ip({"link", "add", "tbridge", "type", "bridge"}), std::nullopt);
  // A link's kind stays when it is renamed; the dump may span several datagrams.
  ASSERT_EQ(ns->ip({"link", "set", "tveth", "name", "wg0"}), std::nullopt);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(ns->ip({"link", "add", "b" + std::to_string(i), "type", "bridge"}), std::nullopt);
  const std::optional<std::vector<NetworkLink>> links = listNetworkLinks();
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 44u);
  EXPECT_EQ((*links)[0], (NetworkLink{"lo", ""}));
  EXPECT_EQ((*links)[1], (NetworkLink{"pveth", "veth"}));
  EXPECT_EQ((*links)[2], (NetworkLink{"wg0", "veth"}));
  EXPECT_EQ((*links)[3], (NetworkLink{"tbridge", "bridge"}));
  EXPECT_EQ(links->back(), (NetworkLink{"b39", "bridge"}));
}

}  // namespace
}  // namespace norvale::app::platform
