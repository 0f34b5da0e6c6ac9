// The VPN block of the status menu: the status line, the action item, the auto-connect check
// mark, the Region submenu, the background region fetch and the four actions.
#include <gtest/gtest.h>

#include "menubar/menubar_fixture.h"

namespace norvale::app::testing {
namespace {

using menubar::ExtensionState;

// Each test starts from three built-in regions and a launched app. The list is set before launch
// so that the first menu built already uses it.
class VpnSectionTest : public MenuBarFixture {
 protected:
  void SetUp() override {
    regions->builtIn = {region("us-east-1", "United States (East)", "\U0001F1FA\U0001F1F8"),
                        region("eu-central-1", "Germany", "\U0001F1E9\U0001F1EA"),
                        region("ap-south-1", "India", "\U0001F1EE\U0001F1F3")};
    launch();
  }
  // The VPN block of a freshly built menu.
  std::string section() {
    ui::Menu menu;
    bar.menu->buildMenu(menu);
    const std::string text = ui::render(menu);
    const size_t start = text.find("VPN: ");
    return text.substr(start, text.find("---", start) - start);
  }
  void connected(bool yes) { pm->extensionState = yes ? ExtensionState::protectedVpn : ExtensionState::protectedDoH; }
};

TEST_F(VpnSectionTest, WithoutCacheOrStoredRegionTheBuiltInListIsCheckedOnTheDefaultAndAFetchStarts) {
  // With no stored region, the first built-in entry carries the check mark. The restart toggle is
  // absent while disconnected.
  EXPECT_EQ(section(),
            "VPN: Disconnected [disabled]\n"
            "Connect VPN → connectVpn\n"
            "Region ▸\n"
            "    ✓ 🇺🇸 United States (East) → selectVpnRegion: {us-east-1}\n"
            "    🇩🇪 Germany → selectVpnRegion: {eu-central-1}\n"
            "    🇮🇳 India → selectVpnRegion: {ap-south-1}\n");
  const int before = regions->fetches;
  // The region fetch started at launch runs only once the loop drains.
  p.loop.run_until_idle();
  EXPECT_EQ(regions->fetches, before + 1);

  // A fetch that fills the cache: the next opening shows the server's list and fetches no more.
  regions->fetchResult = {region("eu-west-1", "Ireland")};
  openMenu();
  EXPECT_NE(ui::render(*statusMenu()).find("Germany"), std::string::npos);  // this opening kept its list
  openMenu();
  // A region made without a flag shows the fallback symbol in its place.
  EXPECT_NE(ui::render(*statusMenu()).find("🌐 Ireland → selectVpnRegion: {eu-west-1}"), std::string::npos);
  const int fetches = regions->fetches;
  openMenu();
  EXPECT_EQ(regions->fetches, fetches);
}

TEST_F(VpnSectionTest, ConnectedShowsTheRegionNameOrNoneForAnUnknownId) {
  connected(true);
  // The stored id is looked up in the region list to get the name in parentheses and to place the
  // check mark.
  p.suite().set(V2Constants::DefaultsKeys::vpnRegion, "ap-south-1");
  EXPECT_EQ(section(),
            "VPN: Connected (India) [disabled]\n"
            "Disconnect VPN → disconnectVpn\n"
            "Reconnect VPN on restart → toggleVpnAutoConnect:\n"
            "Region ▸\n"
            "    🇺🇸 United States (East) → selectVpnRegion: {us-east-1}\n"
            "    🇩🇪 Germany → selectVpnRegion: {eu-central-1}\n"
            "    ✓ 🇮🇳 India → selectVpnRegion: {ap-south-1}\n");
  // An id missing from the list drops the parentheses and leaves every region unchecked.
  p.suite().set(V2Constants::DefaultsKeys::vpnRegion, "xx-nowhere-9");
  EXPECT_TRUE(section().starts_with("VPN: Connected [disabled]\n"));
  EXPECT_EQ(section().find("✓"), std::string::npos);
}

TEST_F(VpnSectionTest, TheActionItemIsBlockedWhileConnecting) {
  // isConnecting disables the action item in both its disconnected and its connected form.
  pm->isConnecting = true;
  EXPECT_NE(section().find("Connect VPN [disabled] → connectVpn"), std::string::npos);
  connected(true);
  EXPECT_NE(section().find("Disconnect VPN [disabled] → disconnectVpn"), std::string::npos);
}

TEST_F(VpnSectionTest, ARegionChosenWhileDisconnectedIsOnlyStoredAndTheNextConnectUsesIt) {
  openMenu();
  const auto before = statusMenu();
  journal->calls.clear();
  pick("\U0001F1E9\U0001F1EA Germany");
  // While disconnected, the pick is written to the shared suite and nothing connects, yet the
  // status menu is rebuilt.
  EXPECT_EQ(p.suite().string(V2Constants::DefaultsKeys::vpnRegion), "eu-central-1");
  EXPECT_TRUE(vpnConnection->connects.empty());
  EXPECT_NE(statusMenu(), before);  // a new menu object

  openMenu();
  // Connect takes the stored id, looks up its display name for the progress window and shows that
  // window once.
  pick("Connect VPN");
  EXPECT_EQ(pm->vpnConnectRegionName.get(), "Germany");
  EXPECT_EQ(vpnConnection->connects, std::vector<std::string>{"eu-central-1"});
  EXPECT_EQ(progress->shows, 1);
  // Retry connects the same region again, without a name or a window.
  pm->vpnConnectRegionName = "changed";
  progress->onRetry();
  EXPECT_EQ(vpnConnection->connects, (std::vector<std::string>{"eu-central-1", "eu-central-1"}));
  EXPECT_EQ(pm->vpnConnectRegionName.get(), "changed");
  EXPECT_EQ(progress->shows, 1);
}

TEST_F(VpnSectionTest, ConnectingToAnIdNotInTheListNamesItById) {
  p.suite().set(V2Constants::DefaultsKeys::vpnRegion, "xx-nowhere-9");
  openMenu();
  pick("Connect VPN");
  // With no matching region, the id itself stands in as the display name.
  EXPECT_EQ(pm->vpnConnectRegionName.get(), "xx-nowhere-9");
  EXPECT_EQ(vpnConnection->connects, std::vector<std::string>{"xx-nowhere-9"});
}

// A region chosen while connected reconnects there. It opens no window; one left open (on
// "Connected", say) names the new region and retries it.
TEST_F(VpnSectionTest, ARegionChosenWhileConnectedReconnectsAndOnlyAnOpenWindowNamesIt) {
  connectedTunnel("protectedVpn");
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "window open" : "no window");
    // The counters are reset each round, so the second round's checks see only its own pick.
    vpnConnection->connects.clear();
    progress->shows = 0;
    progress->showing = open;
    openMenu();
    // The name is preset so that the checks below can tell whether the pick overwrote it.
    pm->vpnConnectRegionName = "United States (East)";
    pick("\U0001F1EE\U0001F1F3 India");
    EXPECT_EQ(vpnConnection->connects, std::vector<std::string>{"ap-south-1"});
    EXPECT_EQ(progress->shows, open ? 1 : 0);
    EXPECT_EQ(pm->vpnConnectRegionName.get(), open ? "India" : "United States (East)");
    if (open) {
      progress->onRetry();
      EXPECT_EQ(vpnConnection->connects, (std::vector<std::string>{"ap-south-1", "ap-south-1"}));
    }
  }
}

TEST_F(VpnSectionTest, DisconnectHandsOverAndReplacesTheMenu) {
  connectedTunnel("protectedVpn");
  openMenu();
  const auto before = statusMenu();
  pick("Disconnect VPN");
  EXPECT_EQ(vpnConnection->disconnects, 1);
  EXPECT_NE(statusMenu(), before);
}

TEST_F(VpnSectionTest, RegionsWithoutATextObjectAreIgnored) {
  p.suite().set(V2Constants::DefaultsKeys::vpnRegion, "us-east-1");
  const auto menu = statusMenu();
  auto item = ui::MenuItem::make("odd", "selectVpnRegion:");
  // A represented object that is not text changes neither the stored region nor the menu. The test
  // tries an integer first and then no value at all.
  item->representedObject = int64_t{7};
  bar.menu->performAction("selectVpnRegion:", *item);
  item->representedObject = std::monostate{};
  bar.menu->performAction("selectVpnRegion:", *item);
  EXPECT_EQ(p.suite().string(V2Constants::DefaultsKeys::vpnRegion), "us-east-1");
  EXPECT_EQ(statusMenu(), menu);  // not even the menu is replaced
}

TEST_F(VpnSectionTest, ReconnectOnRestartIsAbsentWhileDisconnectedAndTogglesBack) {
  EXPECT_EQ(section().find("Reconnect VPN on restart"), std::string::npos);
  connected(true);
  ui::Menu menu;
  bar.menu->buildMenu(menu);
  auto toggle = menu.itemWithTitle("Reconnect VPN on restart");
  ASSERT_TRUE(toggle);
  EXPECT_EQ(toggle->state, ui::ControlState::off);
  // Each perform flips the check mark and writes the new value to the shared suite.
  menu.perform(toggle);
  EXPECT_EQ(p.suite().boolean(V2Constants::DefaultsKeys::vpnAutoConnect), true);
  EXPECT_EQ(toggle->state, ui::ControlState::on);
  menu.perform(toggle);
  EXPECT_EQ(p.suite().boolean(V2Constants::DefaultsKeys::vpnAutoConnect), false);
  EXPECT_EQ(toggle->state, ui::ControlState::off);

  // An unopenable suite stores nothing, and the item shows the check mark.
  p.preferences.set_unavailable(V2Constants::appGroupIdentifier, true);
  // With the suite unavailable, the perform still flips the check mark. The stored value stays
  // false, as read back once the suite is available again.
  menu.perform(toggle);
  EXPECT_EQ(toggle->state, ui::ControlState::on);
  p.preferences.set_unavailable(V2Constants::appGroupIdentifier, false);
  EXPECT_EQ(p.suite().boolean(V2Constants::DefaultsKeys::vpnAutoConnect), false);
}

}  // namespace
}  // namespace norvale::app::testing
