/*
 * Checks the values V2Constants derives. The update manifest URL is the deployment's download
 * origin followed by "/macos/version.json". The set of own TUN addresses has five entries. The
 * identity tick stamp sits in the app-group container when one exists.
 */
#include "v2_constants.h"

#include <gtest/gtest.h>

namespace norvale::app {
namespace {

TEST(V2ConstantsTest, TheComputedValues) {
  DeploymentSettings settings;
  EXPECT_TRUE(V2Constants::Update::manifestURL(settings).ends_with("/macos/version.json"));
  settings.downloadOrigin = "https://127.0.0.1:4443";  // a test's loopback server
  EXPECT_EQ(V2Constants::Update::manifestURL(settings), "https://127.0.0.1:4443/macos/version.json");

  EXPECT_EQ(V2Constants::ownTunAddresses.size(), 5u);
  EXPECT_TRUE(V2Constants::ownTunAddresses.contains("fd00::ff:fe"));
  EXPECT_FALSE(V2Constants::ownTunAddresses.contains("10.0.0.3"));

  platform::AppEnvironment env = platform::AppEnvironment::under_root("/t", "K7Q2XV9LMP.com.norvale.Norvale");
  EXPECT_EQ(V2Constants::coreIdentityTickStampURL(env),
            "/t/home/.local/share/group-containers/K7Q2XV9LMP.com.norvale.Norvale/identity_driver_tick");
  // Without a group container the stamp path falls back to a NorvaleV2 folder under system/root.
  env.group_container.reset();
  EXPECT_EQ(V2Constants::coreIdentityTickStampURL(env), "/t/system/root/.local/share/NorvaleV2/identity_driver_tick");
}

}  // namespace
}  // namespace norvale::app
