// The status item: the refresh table, the icon images with their fallbacks, the same-icon
// no-op, the bounded setup retry, the refresh triggers and the About text.
#include <gtest/gtest.h>

#include "menubar/menubar_fixture.h"

namespace norvale::app::testing {
namespace {

using menubar::DNSStatus;
using menubar::ExtensionState;
using Icon = menubar::StatusBarController::StatusIcon;
using namespace std::chrono_literals;

// Both helpers dereference the status item's button, so they need a launch that produced an item
// with a button; image() reads "none" when the button has no image.
class StatusBarTest : public MenuBarFixture {
 protected:
  std::string image() {
    const ui::StatusBarButton* button = bar.statusBar->statusBarItem->button();
    return button->image ? button->image->describe() : "none";
  }
  std::string toolTip() { return bar.statusBar->statusBarItem->button()->toolTip; }
};

// One published state with the DNS status, icon and tool tip that refresh must derive from it; the
// error flag stands for the message "failed".
struct RefreshRow {
  std::optional<bool> intent;
  bool connecting;
  bool isProtected;
  bool error;
  ExtensionState state;
  DNSStatus status;
  Icon icon;
};

TEST_F(StatusBarTest, RefreshFollowsTheIntentThenConnectingThenTheExtensionState) {
  launch();
  // Rows follow refresh's order of reading: the intent first, then whether a connection is in
  // progress, then the error and protection flags, and only then the extension state.
  const RefreshRow rows[] = {
      // The intent is read first: off while connecting is still "off".
      {false, true, true, true, ExtensionState::protectedDoH, DNSStatus::unprotected, Icon::disabled},
      {true, true, true, false, ExtensionState::protectedDoH, DNSStatus::recovering, Icon::recovering},
      // Not stored: the registered default (on).
      {std::nullopt, false, true, false, ExtensionState::protectedDoH, DNSStatus::protected_, Icon::protected_},
      {true, false, false, true, ExtensionState::disabled, DNSStatus::networkInterference, Icon::error},
      {true, false, false, false, ExtensionState::protectedDoH, DNSStatus::recovering, Icon::recovering},
      // Connected: by the extension state. "disabled" is a tunnel up before the first reply.
      {true, false, true, false, ExtensionState::initializing, DNSStatus::recovering, Icon::recovering},
      {true, false, true, false, ExtensionState::disabled, DNSStatus::protected_, Icon::protected_},
      {true, false, true, false, ExtensionState::protectedTraditional, DNSStatus::protected_, Icon::protected_},
      {true, false, true, false, ExtensionState::protectedVpn, DNSStatus::protected_, Icon::protectedVpn},
      {true, false, true, false, ExtensionState::degradedDohFallback, DNSStatus::protected_, Icon::protectedDegraded},
      {true, false, true, false, ExtensionState::degradedNoNorvale, DNSStatus::compromised, Icon::publicDnsFallback},
      {true, false, true, false, ExtensionState::noInternet, DNSStatus::offline, Icon::noInternet},
      {true, false, true, false, ExtensionState::captivePortal, DNSStatus::temporarilyDisabled,
       Icon::networkInterference},
      {true, false, true, false, ExtensionState::inFlight, DNSStatus::temporarilyDisabled, Icon::networkInterference},
      {true, false, true, false, ExtensionState::awaitingSetup, DNSStatus::protected_, Icon::awaitingSetup},
      // "error" while connected: the extension keeps DNS protection but cannot run what else it
      // was asked to (a VPN); no interference.
      {true, false, true, true, ExtensionState::error, DNSStatus::protected_, Icon::protected_},
      {true, false, true, false, ExtensionState::vpnConflict, DNSStatus::networkInterference, Icon::error},
      {true, false, true, false, ExtensionState::allResolversFailing, DNSStatus::recovering, Icon::recovering},
  };
  // Each row publishes and refreshes; the expected tool tip comes from the same static table the
  // controller uses for that icon.
  for (const RefreshRow& row : rows) {
    SCOPED_TRACE(std::string(row.state.rawValue()) + " intent " +
                 (row.intent ? std::to_string(*row.intent) : std::string("absent")));
    publish(row.intent, row.connecting, row.isProtected,
            row.error ? std::optional<std::string>("failed") : std::nullopt, row.state);
    bar.statusBar->refreshStatus();
    EXPECT_EQ(bar.statusBar->currentDNSStatus, row.status);
    EXPECT_EQ(bar.statusBar->renderedIcon, row.icon);
    EXPECT_EQ(toolTip(), menubar::StatusBarController::toolTip(row.icon));
  }
}

TEST_F(StatusBarTest, AnUnopenableSuiteReadsAsIntentOff) {
  launch();
  publish(true, false, true, std::nullopt, ExtensionState::protectedDoH);
  // When the shared suite cannot be opened, the stored intent is unreadable and counts as off,
  // which gives the unprotected status and the outline template image.
  p.preferences.set_unavailable(V2Constants::appGroupIdentifier, true);
  bar.statusBar->refreshStatus();
  EXPECT_EQ(bar.statusBar->currentDNSStatus, DNSStatus::unprotected);
  EXPECT_EQ(image(), "asset \"NorvaleStatusIconOutline\" 20x20, template");
}

TEST_F(StatusBarTest, ImagesAndTheirFallbacksWhenAssetsAreMissing) {
  // Assets and symbols to remove from the bundled catalog before rendering, the icon to render,
  // and the described image expected.
  struct Row {
    std::vector<std::string> missingAssets;
    std::vector<std::string> missingSymbols;
    Icon icon;
    std::string image;
  };
  const Row rows[] = {
      {{}, {}, Icon::protected_, "asset \"NorvaleStatusIcon\" 20x20, tint rgb(45, 212, 196)"},
      {{}, {}, Icon::protectedVpn, "asset \"NorvaleStatusIconKey\" 20x20, tint rgb(45, 212, 196)"},
      {{}, {}, Icon::disabled, "asset \"NorvaleStatusIconOutline\" 20x20, template"},
      {{}, {}, Icon::error, "asset \"NorvaleStatusIconSlash\" 20x20, tint rgb(219, 59, 52)"},
      {{}, {}, Icon::awaitingSetup, "asset \"NorvaleStatusIcon\" 20x20, tint rgb(233, 162, 0)"},
      {{"NorvaleStatusIconKey"}, {}, Icon::protectedVpn,
       "asset \"NorvaleStatusIcon\" 20x20, tint rgb(45, 212, 196), cut out \"key.fill\""},
      {{"NorvaleStatusIconKey"}, {"key.fill"}, Icon::protectedVpn,
       "asset \"NorvaleStatusIcon\" 20x20, tint rgb(45, 212, 196)"},
      {{"NorvaleStatusIconOutline"}, {}, Icon::disabled, "asset \"NorvaleStatusIcon\" 20x20, tint rgb(84, 110, 122)"},
      {{"NorvaleStatusIconSlash"}, {}, Icon::publicDnsFallback,
       "asset \"NorvaleStatusIcon\" 20x20, tint rgb(219, 59, 52)"},
      {{"NorvaleStatusIconSlash", "NorvaleStatusIcon"}, {}, Icon::unprotected,
       "symbol \"shield.fill\" (Norvale), 20pt medium, hierarchical rgb(219, 59, 52)"},
  };
  launch();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.image);
    // A fresh catalog for every row, so removals from one row do not carry into the next.
    desktop.assets = bundledCatalog();
    for (const auto& name : row.missingAssets) desktop.assets.removeAsset(name);
    for (const auto& name : row.missingSymbols) desktop.assets.removeSymbol(name);
    // Clearing the last icon keeps renderIcon from skipping a render of the same icon.
    bar.statusBar->renderedIcon.reset();
    bar.statusBar->renderIcon(row.icon);
    // Fallbacks step down: a missing key asset gives the shield with a cut-out key.fill; if that
    // symbol is missing too, the plain tinted shield. Missing the outline or slash gives the
    // shield tinted, and missing both gives the shield.fill symbol.
    EXPECT_EQ(image(), row.image);
    EXPECT_EQ(toolTip(), menubar::StatusBarController::toolTip(row.icon));
  }
}

TEST_F(StatusBarTest, WithoutShieldOrItsSymbolTheImageStaysAsItWas) {
  launch();
  // Cleared so the first render always runs.
  bar.statusBar->renderedIcon.reset();
  bar.statusBar->renderIcon(Icon::protected_);
  const std::string before = image();
  desktop.assets.removeAsset("NorvaleStatusIcon");
  desktop.assets.removeSymbol("shield.fill");
  // Neither the shield asset nor its symbol is available, so the image is left as it was while the
  // tool tip still moves to the new icon.
  bar.statusBar->renderIcon(Icon::noInternet);
  EXPECT_EQ(image(), before);
  EXPECT_EQ(toolTip(), menubar::StatusBarController::toolTip(Icon::noInternet));
}

TEST_F(StatusBarTest, TheKeyCutOutSitsCentredNearTheBottom) {
  // A key.fill cut-out whose height is two thirds of a 20-point icon and whose offset is 7/36 of
  // it.
  ui::SymbolCutOut cut{"key.fill", {14.4, "bold", std::nullopt}, 20.0 * 2 / 3, 20.0 * 7 / 36};
  // A 10 by 20 symbol scales to height 40/3; width keeps its 1:2 ratio, giving 20/3; x centres it,
  // (20 - 20/3) / 2 ≈ 6.67; y is 20 * 7 / 36 ≈ 3.89.
  const ui::Rect rect = cut.rectFor({10, 20}, {20, 20});
  EXPECT_DOUBLE_EQ(rect.height, 40.0 / 3);
  EXPECT_DOUBLE_EQ(rect.width, 20.0 / 3);
  EXPECT_DOUBLE_EQ(rect.x, (20 - 20.0 / 3) / 2);
  EXPECT_NEAR(rect.y, 3.89, 0.01);
  // A 5 by 0.5 symbol is treated as 5 by 1, so its width is 5 times the height, 5 * 40/3.
  EXPECT_DOUBLE_EQ(cut.rectFor({5, 0.5}, {20, 20}).width, 5 * 40.0 / 3);  // height below 1 counts as 1
}

TEST_F(StatusBarTest, TheSameIconTwiceTouchesNeitherImageNorToolTip) {
  launch();
  publish(true, false, true, std::nullopt, ExtensionState::protectedDoH);
  bar.statusBar->refreshStatus();
  ui::StatusBarButton* button = bar.statusBar->statusBarItem->button();
  // The button is changed from outside; refresh must leave it alone when the icon it computes is
  // unchanged.
  button->toolTip = "changed by someone else";
  button->image.reset();
  // protectedTraditional maps to the same protected icon as protectedDoH, so refresh sees no
  // change.
  pm->extensionState = ExtensionState::protectedTraditional;  // the same icon
  bar.statusBar->refreshStatus();
  EXPECT_EQ(button->toolTip, "changed by someone else");
  EXPECT_FALSE(button->image);
}

TEST_F(StatusBarTest, SetupTriesSixTimesOneSecondApartThenGivesUp) {
  // Withholding buttons from 100 items means no attempt ever gets one; 30 seconds lies far beyond
  // six attempts one second apart.
  desktop.statusBar.withholdButtons(100);
  const size_t mark = logMark();
  launch();
  p.loop.advance(30s);
  std::vector<std::string> expected;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    expected.push_back("error StatusBar: status item has no button (attempt " + std::to_string(attempt) + ")");
  }
  EXPECT_EQ(linesSince(mark), expected);
  // Six items were created, and none was kept after its attempt failed.
  EXPECT_EQ(desktop.statusBar.itemsCreated(), 6u);
  EXPECT_TRUE(desktop.statusBar.items().empty());
  EXPECT_FALSE(bar.statusBar->statusBarItem);
  // Both calls must work with no status item, leaving no icon rendered.
  bar.statusBar->refreshStatus();  // runs without an item
  bar.statusBar->attachMenu();
  EXPECT_EQ(bar.statusBar->renderedIcon, std::nullopt);
}

TEST_F(StatusBarTest, ALaterAttemptWithAButtonGetsTheIconAndTheMenu) {
  // Two items get no button: launch makes attempt one, one second gives attempt two, and two
  // seconds give attempt three, which succeeds.
  desktop.statusBar.withholdButtons(2);
  launch();
  EXPECT_FALSE(bar.statusBar->statusBarItem);
  p.loop.advance(1s);
  EXPECT_FALSE(bar.statusBar->statusBarItem);
  p.loop.advance(1s);
  ASSERT_TRUE(bar.statusBar->statusBarItem);
  EXPECT_EQ(bar.statusBar->renderedIcon, Icon::initializing);  // the setup's own first icon
  ASSERT_TRUE(statusMenu());
  EXPECT_EQ(statusMenu()->items().front()->title, bar.menu->statusHeaderTitle());
  // Only the successful attempt's item remains in the status bar.
  EXPECT_EQ(desktop.statusBar.items().size(), 1u);
}

TEST_F(StatusBarTest, TunnelStatusAndStateChangedNotificationsRefresh) {
  launch();
  publish(true, false, true, std::nullopt, ExtensionState::noInternet);
  // Publishing alone does not refresh; the icon changes only on a notification.
  EXPECT_NE(bar.statusBar->renderedIcon, Icon::noInternet);  // no notification yet
  // The tunnel-status notification goes through the bus, and the loop must run to deliver it.
  p.bus.post(std::string(platform::vpnStatusDidChangeNotification), this);
  p.loop.run_until_idle();
  EXPECT_EQ(bar.statusBar->renderedIcon, Icon::noInternet);
  pm->extensionState = ExtensionState::captivePortal;
  // The protection controller's own state-changed notice also triggers a refresh.
  pm->postStateChanged();
  p.loop.run_until_idle();
  EXPECT_EQ(bar.statusBar->currentDNSStatus, DNSStatus::temporarilyDisabled);
}

TEST_F(StatusBarTest, AboutShowsTheBundleVersionsOrTheirDefaults) {
  // Without bundle versions, About falls back to version 2.0 and build 1.
  const ui::Alert fallback = menubar::StatusBarController::aboutAlert(std::nullopt, std::nullopt);
  EXPECT_EQ(fallback.messageText, "About Norvale");
  EXPECT_EQ(fallback.style, ui::AlertStyle::informational);
  EXPECT_EQ(fallback.buttons, std::vector<std::string>{"OK"});
  EXPECT_TRUE(fallback.informativeText.starts_with(
      "Norvale v2.0 (Build 1)\n\nDNS Protection and Security Application\n\nNorvale protects your network "
      "connections using a secure TUN-based DNS proxy.\n\n"));
  EXPECT_TRUE(menubar::StatusBarController::aboutAlert("2.3.1", "57").informativeText.starts_with(
      "Norvale v2.3.1 (Build 57)\n"));

  launch();
  openMenu();
  pick("About Norvale");
  ASSERT_EQ(alerts->presented().size(), 1u);
  EXPECT_EQ(alerts->presented()[0].messageText, "About Norvale");
  // About is presented through the alert service without activating the application.
  EXPECT_FALSE(alerts->presented()[0].activatesApplication);
}

TEST_F(StatusBarTest, AttachMenuGivesTheItemANewMenuObject) {
  launch();
  const auto before = statusMenu();
  // Every attach gives the item a new menu object built with items.
  bar.statusBar->attachMenu();
  EXPECT_NE(statusMenu(), before);
  EXPECT_FALSE(statusMenu()->items().empty());
  bar.statusBar->menuController.reset();
  // With no menu controller, attaching leaves the item without any menu.
  bar.statusBar->attachMenu();
  EXPECT_FALSE(statusMenu());
}

}  // namespace
}  // namespace norvale::app::testing
