// The status menu: the rows for each state (titles, enabled flags, actions), the header and
// update titles, the refresh before opening, every action reaching what it drives, the
// "Stop Protection?" confirmation, and whole menus for representative states.
#include <gtest/gtest.h>

#include "menubar/menubar_fixture.h"

namespace norvale::app::testing {
namespace {

using menubar::DNSStatus;
using menubar::ExtensionState;

// Each helper builds a fresh ui::Menu through buildMenu and renders it, so it reads the menu the
// current published state makes, not the menu attached to the status item.
class MenuTest : public MenuBarFixture {
 protected:
  // The menu as built now, up to the VPN section.
  std::string protectionPart() {
    ui::Menu menu;
    bar.menu->buildMenu(menu);
    const std::string text = ui::render(menu);
    // The cut is at the first "VPN: "; when that text is absent, find gives npos and substr keeps
    // the whole rendering.
    return text.substr(0, text.find("VPN: "));
  }
  std::string built() {
    ui::Menu menu;
    bar.menu->buildMenu(menu);
    return ui::render(menu);
  }
  // Where the menu as built now shows a separator that parts nothing: first, last, or after
  // another; empty when none does.
  std::string straySeparators() {
    ui::Menu menu;
    bar.menu->buildMenu(menu);
    std::vector<std::shared_ptr<ui::MenuItem>> shown;
    // Hidden items are dropped first because they never show; the indices reported below count
    // shown items only.
    for (const auto& item : menu.items()) {
      if (!item->hidden) shown.push_back(item);
    }
    std::string out;
    for (size_t i = 0; i < shown.size(); ++i) {
      if (!shown[i]->isSeparator) continue;
      // For example, shown items [header, ---, ---, Quit] give "at 2 ": the separator at 1 parts
      // the header from what follows, while the one at 2 follows another separator.
      if (i == 0 || i + 1 == shown.size() || shown[i - 1]->isSeparator) out += "at " + std::to_string(i) + " ";
    }
    return out;
  }
};

// The two-line interference notice the error state shows; only its first line is rendered
// disabled.
const std::string interference =
    "Your network or ISP is intercepting DNS requests. [disabled]\n"
    "Try the Retry option to restore protection.\n";

// One published state, the root trust and an optional stored DNS status, with the protection part
// of the menu expected for them; an empty intent removes the stored key.
struct Row {
  std::string name;
  std::optional<bool> intent;
  bool connecting;
  bool isProtected;
  std::optional<std::string> error;
  ExtensionState state;
  std::string statusMessage;
  bool rootTrusted;
  std::optional<DNSStatus> status;  // set directly: a status item not refreshed yet
  std::string expected;
};

TEST_F(MenuTest, RowsFollowTheState) {
  // The idle status message, which is also publish's default.
  const std::string idle = "Tap to enable DNS protection";
  // Rows that differ only in the extension state or the status message show which of them the menu
  // reads: the two error rows differ in error text and status message and get different retry
  // rows.
  const Row rows[] = {
      {"protected over DoH", true, false, true, std::nullopt, ExtensionState::protectedDoH, idle, true, std::nullopt,
       "Protected \u2014 Encrypted [disabled]\n---\nDisable Protection → toggleProtection\n---\n"},
      {"root not trusted", true, false, true, std::nullopt, ExtensionState::awaitingSetup, idle, false, std::nullopt,
       "Setup Needed [disabled]\nFinish Setup: Install Security Certificate\u2026 → showCertStatus\n---\n"
       "Disable Protection → toggleProtection\n---\n"},
      // A start that failed (a tunnel that does not come up): the error state with its retry.
      {"interference", true, false, false, "failed", ExtensionState::error, idle, true, std::nullopt,
       "Protection Error [disabled]\n" + interference +
           "---\nRetry → tryDoHFallback\nUse Unprotected DNS → trySystemDNSFallback\n"
           "Test Connectivity Again → retryConnectivityTest\n---\n"},
      // DNS protection runs; the tunnel cannot run the VPN it was asked to: no interference notice,
      // no "Use Unprotected DNS".
      {"a VPN the tunnel cannot run", true, false, true, "The network extension encountered an error",
       ExtensionState::error, "DNS protection error", true, std::nullopt,
       "Protection Error [disabled]\n---\nDisable Protection → toggleProtection\n---\n"},
      {"captive portal", true, false, true, std::nullopt, ExtensionState::captivePortal, idle, true, std::nullopt,
       "Captive Portal \u2014 Sign In [disabled]\nDNS protection is temporarily disabled. [disabled]\n\n"
       "The system will automatically restore\nprotection when connectivity is detected.\n---\n"
       "Re-enable Protection Now → manuallyEnableProtection\n---\nOpen Wi-Fi Login Page... → openCaptivePortal\n---\n"},
      {"in-flight Wi-Fi", true, false, true, std::nullopt, ExtensionState::inFlight, idle, true, std::nullopt,
       "In-Flight Wi-Fi [disabled]\nDNS protection is temporarily disabled. [disabled]\n\n"
       "The system will automatically restore\nprotection when connectivity is detected.\n---\n"
       "Re-enable Protection Now → manuallyEnableProtection\n---\nOpen Wi-Fi Login Page... → openCaptivePortal\n---\n"},
      {"off after a failure", false, false, false, "failed", ExtensionState::disabled, idle, true, std::nullopt,
       "Protection Disabled [disabled]\n---\nEnable Protection → toggleProtection\nRetry Protection → retryProtection\n"
       "---\n"},
      {"enabling", true, true, false, std::nullopt, ExtensionState::initializing, "Connecting...", true, std::nullopt,
       "Enabling Protection [disabled]\n---\nEnabling... [disabled] → toggleProtection\n"
       "Retry Protection → retryProtection\n---\n"},
      {"disabling", false, true, true, std::nullopt, ExtensionState::protectedDoH, "Disconnecting...", true,
       std::nullopt,
       "Disabling Protection [disabled]\n---\nDisabling... [disabled] → toggleProtection\n"
       "Retry Protection → retryProtection\n---\n"},
      {"public DNS", true, false, true, std::nullopt, ExtensionState::degradedNoNorvale, idle, true, std::nullopt,
       "Unprotected \u2014 Public DNS [disabled]\n---\nDisable Protection → toggleProtection\n"
       "Retry Protection → retryProtection\n---\n"},
      {"recovering", true, false, true, std::nullopt, ExtensionState::allResolversFailing, idle, true, std::nullopt,
       "Recovering\u2026 [disabled]\n---\nDisable Protection → toggleProtection\nRetry Protection → retryProtection\n"
       "---\n"},
      // A status item not refreshed yet: "unavailable" in the status message still shows Retry.
      {"unavailable, not refreshed", true, false, false, std::nullopt, ExtensionState::degradedDohFallback,
       "Protected (DoH unavailable \u2014 using Traditional DNS)", true, DNSStatus::protected_,
       "Enabling Protection [disabled]\n---\nDisable Protection → toggleProtection\n"
       "Retry Protection → retryProtection\n---\n"},
      {"offline, unavailable", true, false, false, std::nullopt, ExtensionState::noInternet,
       "Norvale unavailable", true, DNSStatus::offline,
       "Enabling Protection [disabled]\n---\nDisable Protection → toggleProtection\n"
       "Retry Protection → retryProtection\n---\n"},
      {"offline, protected", true, false, true, std::nullopt, ExtensionState::noInternet, idle, true,
       DNSStatus::offline, "No Internet \u2014 Will Resume [disabled]\n---\nDisable Protection → toggleProtection\n---\n"},
  };
  // Launches once; each row then overwrites every published field and the root trust, so the rows
  // do not depend on one another.
  launch();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    publish(row.intent, row.connecting, row.isProtected, row.error, row.state, row.statusMessage);
    rootTrust->trusted = row.rootTrusted;
    bar.statusBar->refreshStatus();
    // Set after refreshStatus, so the status item holds a status that refresh did not compute, and
    // the menu has to follow the stored value.
    if (row.status) bar.statusBar->currentDNSStatus = *row.status;
    EXPECT_EQ(protectionPart(), row.expected);
    // No state may leave a separator first, last or doubled.
    EXPECT_EQ(straySeparators(), "");
  }
}

TEST_F(MenuTest, WithoutTheStatusBarControllerTheToggleAlwaysShowsAndRetryFollowsItsRule) {
  launch();
  rootTrust->trusted = true;
  // With the menu's status bar controller gone, the menu cannot read the DNS status; in the error
  // state it still shows the toggle and Retry Protection, and the captive-portal state loses its
  // notice and Re-enable item.
  bar.menu->statusBarController.reset();
  publish(true, false, false, "failed", ExtensionState::error);
  EXPECT_EQ(protectionPart(), "Protection Error [disabled]\n---\nDisable Protection → toggleProtection\n"
                              "Retry Protection → retryProtection\n---\n");
  publish(true, false, true, std::nullopt, ExtensionState::captivePortal);
  EXPECT_EQ(protectionPart(), "Captive Portal \u2014 Sign In [disabled]\n---\nDisable Protection → toggleProtection\n"
                              "Open Wi-Fi Login Page... → openCaptivePortal\n---\n");
  // The four actions that need it do nothing.
  pm->errorMessage = "kept";
  // Each selector goes straight to performAction with a throwaway item, bypassing the menu's
  // enabled flags.
  for (const char* selector : {"toggleProtection", "retryProtection", "showAbout", "showPrivacyPolicy"}) {
    auto item = ui::MenuItem::make("x", selector);
    bar.menu->performAction(selector, *item);
  }
  p.loop.run_until_idle();
  // Nothing was driven: the error stays, no connection started, no alert was shown and no URL was
  // opened.
  EXPECT_EQ(pm->errorMessage.get(), "kept");
  EXPECT_FALSE(pm->isConnecting.get());
  EXPECT_TRUE(alerts->presented().empty());
  EXPECT_TRUE(opener->tried.empty());
}

TEST_F(MenuTest, TheUpdateItemNamesAnOfferedVersion) {
  // Only the "forced" and "available" results name a version in the title; every other result, and
  // no check at all, keeps the plain title.
  const std::pair<std::optional<menubar::UpdateChecks::Latest>, std::string> rows[] = {
      {std::nullopt, "Check for Updates..."},
      {menubar::UpdateChecks::Latest{"2.4.1", "forced"}, "Update Available (2.4.1)"},
      {menubar::UpdateChecks::Latest{"2.4.0", "available"}, "Update Available (2.4.0)"},
      {menubar::UpdateChecks::Latest{"2.4.1", "forced_unavailable"}, "Check for Updates..."},
      {menubar::UpdateChecks::Latest{"2.0.0", "up_to_date"}, "Check for Updates..."},
      {menubar::UpdateChecks::Latest{"2.4.1", "skipped"}, "Check for Updates..."},
  };
  launch();
  for (const auto& [latest, title] : rows) {
    updates->latestCheck = latest;
    ui::Menu menu;
    bar.menu->buildMenu(menu);
    auto item = menu.itemWithTitle(title);
    // The title is streamed into the failure so the failing row is named.
    ASSERT_TRUE(item) << title;
    EXPECT_EQ(item->action, "checkForUpdate");
  }
  updates->latestCheck = menubar::UpdateChecks::Latest{"2.4.1", "forced"};
  openMenu();
  pick("Update Available (2.4.1)");
  // The item's action is still checkForUpdate, recorded as a user-started check (true).
  EXPECT_EQ(updates->checks, std::vector<bool>{true});  // still a check the user started
}

TEST_F(MenuTest, OpeningRefreshesFirstThenRebuildsTheSameMenu) {
  launch();
  // The count is taken before opening, so the single authorization request that opening adds can
  // be checked.
  const size_t requests = center->authorizationRequests().size();
  const auto menu = statusMenu();
  const auto itemsBefore = menu->items();
  openMenu();
  EXPECT_TRUE(menu->isOpen());
  EXPECT_EQ(statusMenu(), menu);
  // A different first item object shows the items were rebuilt, while the menu object itself is
  // the same.
  EXPECT_NE(menu->items().front(), itemsBefore.front());  // rebuilt, not kept
  EXPECT_EQ(conflicts->scans, 1);
  EXPECT_EQ(center->authorizationRequests().size(), requests + 1);
  // Autoenable is off, so enabled flags are exactly what the controller sets.
  EXPECT_FALSE(menu->autoenablesItems);

  // No application delegate: no conflict scan, and "Uninstall..." does nothing.
  appDelegate.reset();
  openMenu();
  // The scan count stays at 1: this opening scanned nothing.
  EXPECT_EQ(conflicts->scans, 1);
  journal->calls.clear();
  pick("Uninstall...");
  EXPECT_TRUE(calls().empty());
}

TEST_F(MenuTest, ActionsReachWhatTheyDrive) {
  // The tunnel is up in the captive-portal state, so the menu shows the Wi-Fi login item picked
  // below.
  connectedTunnel("captivePortal");
  const std::pair<std::string, std::string> picks[] = {
      {"Send Support Logs...", "confirmAndSendSupportLogs"},
      {"Check for Updates...", "checkForUpdates userInitiated"},
      {"Uninstall...", "confirmCompleteUninstall"},
  };
  for (const auto& [title, call] : picks) {
    SCOPED_TRACE(title);
    openMenu();
    // The journal is cleared after opening, so only the pick's own call remains.
    journal->calls.clear();
    EXPECT_TRUE(pick(title));
    EXPECT_EQ(calls(), std::vector<std::string>{call});
  }
  openMenu();
  pick("Open Wi-Fi Login Page...");
  openMenu();
  pick("Privacy Policy");
  // The opener records URLs in the order they were tried: the captive-portal check page, then the
  // privacy policy.
  EXPECT_EQ(opener->tried, (std::vector<std::string>{"http://nmcheck.gnome.org/check_network_status.txt",
                                                     "https://www.norvale.example/privacy"}));
  openMenu();
  pick("Certificate Status...");
  EXPECT_TRUE(desktop.windows.windowTitled("Certificate Status"));
  openMenu();
  pick("View Logs...");
  EXPECT_TRUE(desktop.windows.windowTitled("Norvale Logs"));
  openMenu();
  pick("Quit Norvale");
  EXPECT_TRUE(desktop.terminated());
}

TEST_F(MenuTest, ProtectionItemsDriveTheProtectionController) {
  launch();
  // Retry clears the error before enabling: the manager starts connecting with the intent on.
  publish(false, false, false, "failed", ExtensionState::disabled);
  bar.statusBar->refreshStatus();
  openMenu();
  // The error is set after opening, so a cleared error after the pick can only come from Retry.
  pm->errorMessage = "failed";
  pick("Retry Protection");
  EXPECT_TRUE(p.suite().flag(V2Constants::protectionIntentKey));
  EXPECT_EQ(pm->errorMessage.get(), std::nullopt);
  // Retry asks for exactly one tunnel activation.
  EXPECT_EQ(activationRequests(), 1u);

  // The toggle with the intent on turns protection off.
  publish(true, false, true, std::nullopt, ExtensionState::protectedDoH);
  bar.statusBar->refreshStatus();
  openMenu();
  // Marked protected first, so the pick must visibly clear it.
  pm->isProtected = true;
  pick("Disable Protection");
  EXPECT_FALSE(p.suite().flag(V2Constants::protectionIntentKey));
  EXPECT_FALSE(pm->isProtected.get());
}

TEST_F(MenuTest, UseUnprotectedDnsAsksFirstAndCancelChangesNothing) {
  launch();
  publish(true, false, false, "failed", ExtensionState::error);
  bar.statusBar->refreshStatus();
  openMenu();
  // The error state with the intent on and no protection reads as network interference, the status
  // that offers Use Unprotected DNS.
  ASSERT_EQ(bar.statusBar->currentDNSStatus, DNSStatus::networkInterference);
  pm->errorMessage = "failed";
  pick("Use Unprotected DNS");
  // The pick only queues the confirmation; nothing changes until a button is pressed.
  ASSERT_EQ(alerts->waiting(), 1u);
  const ui::Alert& alert = alerts->oldestWaiting();
  EXPECT_EQ(alert.style, ui::AlertStyle::warning);
  EXPECT_EQ(alert.messageText, "Stop Protection?");
  EXPECT_EQ(alert.informativeText,
            "This will stop TUN protection and use your network's default DNS.\n\nProtection can be re-enabled from "
            "the menu.");
  EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Use Unprotected DNS", "Cancel"}));
  EXPECT_FALSE(alert.activatesApplication);
  alerts->press("Cancel");
  p.loop.run_until_idle();
  // Cancel keeps both the intent and the error.
  EXPECT_TRUE(p.suite().flag(V2Constants::protectionIntentKey));
  EXPECT_EQ(pm->errorMessage.get(), "failed");

  openMenu();
  pick("Use Unprotected DNS");
  alerts->press("Use Unprotected DNS");
  p.loop.run_until_idle();
  // Confirming turns the intent off and puts the status message back to the idle text.
  EXPECT_FALSE(p.suite().flag(V2Constants::protectionIntentKey));
  EXPECT_EQ(pm->statusMessage.get(), "Tap to enable DNS protection");
}

TEST_F(MenuTest, WholeMenusForRepresentativeStates) {
  // Two built-in regions; with no stored region the first one carries the check mark.
  regions->builtIn = {region("us-east-1", "United States (East)", "\U0001F1FA\U0001F1F8"),
                      region("eu-central-1", "Germany", "\U0001F1E9\U0001F1EA")};
  launch();

  rootTrust->trusted = true;
  publish(true, false, true, std::nullopt, ExtensionState::protectedDoH);
  bar.statusBar->refreshStatus();
  EXPECT_EQ(built(),
            "Protected — Encrypted [disabled]\n"
            "---\n"
            "Disable Protection → toggleProtection\n"
            "---\n"
            "VPN: Disconnected [disabled]\n"
            "Connect VPN → connectVpn\n"
            "Region ▸\n"
            "    ✓ 🇺🇸 United States (East) → selectVpnRegion: {us-east-1}\n"
            "    🇩🇪 Germany → selectVpnRegion: {eu-central-1}\n"
            "---\n"
            "Send Support Logs... → sendSupportLogs\n"
            "Check for Updates... → checkForUpdate\n"
            "Certificate Status... → showCertStatus\n"
            "View Logs... → viewLogs\n"
            "---\n"
            "About Norvale → showAbout\n"
            "Privacy Policy → showPrivacyPolicy\n"
            "---\n"
            "Uninstall... → uninstall\n"
            "Quit Norvale [key ⌘q] → quit\n");

  // A stored region moves the check to Germany, and auto-connect adds the checked Reconnect item
  // that appears only in this state's VPN section.
  p.suite().set(V2Constants::DefaultsKeys::vpnRegion, "eu-central-1");
  p.suite().set(V2Constants::DefaultsKeys::vpnAutoConnect, true);
  publish(true, false, true, std::nullopt, ExtensionState::protectedVpn);
  bar.statusBar->refreshStatus();
  EXPECT_EQ(built(),
            "VPN Connected [disabled]\n"
            "---\n"
            "Disable Protection → toggleProtection\n"
            "---\n"
            "VPN: Connected (Germany) [disabled]\n"
            "Disconnect VPN → disconnectVpn\n"
            "✓ Reconnect VPN on restart → toggleVpnAutoConnect:\n"
            "Region ▸\n"
            "    🇺🇸 United States (East) → selectVpnRegion: {us-east-1}\n"
            "    ✓ 🇩🇪 Germany → selectVpnRegion: {eu-central-1}\n"
            "---\n"
            "Send Support Logs... → sendSupportLogs\n"
            "Check for Updates... → checkForUpdate\n"
            "Certificate Status... → showCertStatus\n"
            "View Logs... → viewLogs\n"
            "---\n"
            "About Norvale → showAbout\n"
            "Privacy Policy → showPrivacyPolicy\n"
            "---\n"
            "Uninstall... → uninstall\n"
            "Quit Norvale [key ⌘q] → quit\n");

  // An untrusted root adds the setup item, a forced update renames the update item, and connecting
  // turns the header to Enabling Protection, disables the toggle and disables Connect VPN.
  rootTrust->trusted = false;
  updates->latestCheck = menubar::UpdateChecks::Latest{"2.4.1", "forced"};
  publish(true, false, false, "The network extension encountered an error", ExtensionState::error);
  pm->isConnecting = true;
  bar.statusBar->refreshStatus();
  EXPECT_EQ(built(),
            "Enabling Protection [disabled]\n"
            "Finish Setup: Install Security Certificate… → showCertStatus\n"
            "---\n"
            "Enabling... [disabled] → toggleProtection\n"
            "Retry Protection → retryProtection\n"
            "---\n"
            "VPN: Disconnected [disabled]\n"
            "Connect VPN [disabled] → connectVpn\n"
            "Region ▸\n"
            "    🇺🇸 United States (East) → selectVpnRegion: {us-east-1}\n"
            "    ✓ 🇩🇪 Germany → selectVpnRegion: {eu-central-1}\n"
            "---\n"
            "Send Support Logs... → sendSupportLogs\n"
            "Update Available (2.4.1) → checkForUpdate\n"
            "Certificate Status... → showCertStatus\n"
            "View Logs... → viewLogs\n"
            "---\n"
            "About Norvale → showAbout\n"
            "Privacy Policy → showPrivacyPolicy\n"
            "---\n"
            "Uninstall... → uninstall\n"
            "Quit Norvale [key ⌘q] → quit\n");

  // The same state without connecting falls to the error state: the setup item stays under the
  // header, then the notice and its three recovery actions.
  pm->isConnecting = false;
  bar.statusBar->refreshStatus();
  // built() runs twice and builds two menus; the same state gives the same text, so the cut
  // matches.
  EXPECT_EQ(built().substr(0, built().find("VPN: ")),
            "Protection Error [disabled]\n"
            "Finish Setup: Install Security Certificate… → showCertStatus\n"
            "Your network or ISP is intercepting DNS requests. [disabled]\n"
            "Try the Retry option to restore protection.\n"
            "---\n"
            "Retry → tryDoHFallback\n"
            "Use Unprotected DNS → trySystemDNSFallback\n"
            "Test Connectivity Again → retryConnectivityTest\n"
            "---\n");
}

TEST_F(MenuTest, NoticesAreSmallSecondaryTextAndTheQuitItemAloneHasAKey) {
  launch();
  publish(true, false, false, "failed", ExtensionState::error);
  bar.statusBar->refreshStatus();
  ui::Menu menu;
  bar.menu->buildMenu(menu);
  // The notice is found by the controller's own constant, so a wording change there does not break
  // the lookup.
  auto notice = menu.itemWithTitle(std::string(menubar::MenuController::interferenceNotice));
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->attributes, (ui::TitleAttributes{"smallSystem", ui::Color::system("secondaryLabel")}));
  // Retry in the error state carries its tool tip.
  EXPECT_EQ(menu.itemWithTitle("Retry")->toolTip, "Retry TUN protection");
  for (const auto& item : menu.allItems()) {
    // Across every item, submenus included, only Quit Norvale has a key equivalent.
    EXPECT_EQ(item->keyEquivalent.empty(), item->title != "Quit Norvale") << item->title;
  }
}

}  // namespace
}  // namespace norvale::app::testing
