/*
 * Builds the status menu afresh each time it opens and carries out what its items ask for.
 * menuNeedsUpdate first asks the protection manager, the conflict scanner and notifications for
 * fresh state, then empties the menu and fills it from the protection flags, the status bar
 * controller's DNS status, root trust and the last update check. Every item with an action targets
 * this controller, and performAction maps its selector name to a method here, to the status bar
 * controller or to a neighbour service. The status bar controller and the app delegate are held
 * weakly, and steps that need them are skipped while they are gone.
 */
#include "menubar/menu_controller.h"

#include <algorithm>
#include <array>

#include "menubar/status_bar_controller.h"
#include "platform/task.h"

namespace norvale::app::menubar {

namespace {

// Headers of a connected tunnel, indexed by the extension state's case. The dashes are em
// dashes; "Recovering…" ends in the single ellipsis character.
const std::array<std::string_view, ExtensionState::caseCount> kHeaders{{
    "Enabling Protection",
    "Protection Disabled",
    "Protected \u2014 Encrypted",
    "Protected \u2014 Unencrypted",
    "VPN Connected",
    "Protected \u2014 Unencrypted",
    "Unprotected \u2014 Public DNS",
    "No Internet \u2014 Will Resume",
    "Captive Portal \u2014 Sign In",
    "In-Flight Wi-Fi",
    "Setup Needed",
    "Protection Error",
    "Another VPN Active",
    "Recovering\u2026",
}};

// A separator parts two groups that show: none at the top, none after another one (a group left
// out, or all of its items hidden, leaves nothing to part).
void addSeparator(ui::Menu& menu) {
  const auto& items = menu.items();
  // Hidden items are stepped over from the end, so the last item a person can see decides. If
  // "Retry Protection" is hidden, the toggle is the last one shown and a separator still follows.
  // If the toggle group and the Wi-Fi item are both left out, the last shown item is already a
  // separator and nothing is added.
  const auto shown = std::find_if(items.rbegin(), items.rend(), [](const auto& item) { return !item->hidden; });
  if (shown == items.rend() || (*shown)->isSeparator) return;
  menu.addItem(ui::MenuItem::separator());
}

}  // namespace

MenuController::MenuController(MenuBarServices services, std::shared_ptr<LogViewerWindowController> logViewer,
                               std::shared_ptr<CertStatusWindowController> certStatus)
    : services_(std::move(services)), logViewer_(std::move(logViewer)), certStatus_(std::move(certStatus)) {}

void MenuController::menuNeedsUpdate(ui::Menu& menu) {
  platform::assert_main_actor("MenuController.menuNeedsUpdate");
  refreshBeforeMenu();
  menu.removeAllItems();
  buildMenu(menu);
}

std::shared_ptr<AppDelegateActions> MenuController::reachableAppDelegate() const {
  // The status bar controller's delegate wins, this controller's own appDelegate is the fallback,
  // and null comes back when neither is alive.
  if (auto bar = statusBarController.lock()) {
    if (auto delegate = bar->appDelegate.lock()) return delegate;
  }
  return appDelegate.lock();
}

void MenuController::refreshBeforeMenu() {
  platform::assert_main_actor("MenuController.refreshBeforeMenu");
  services_.protection->updateStatus();
  services_.protection->getExtensionState();
  // The conflict scan runs only while some application delegate is reachable.
  if (reachableAppDelegate()) services_.conflicts->scan();
  services_.notifications->requestAuthorizationIfNeeded();
}

std::shared_ptr<ui::MenuItem> MenuController::item(std::string title, std::string action) {
  auto made = ui::MenuItem::make(std::move(title), std::move(action));
  // Items without an action, such as the header and the Region parent, get no target.
  if (!made->action.empty()) made->target = weak_from_this();
  return made;
}

std::shared_ptr<ui::MenuItem> MenuController::notice(std::string_view text) {
  auto made = ui::MenuItem::make(std::string(text));
  made->attributes = ui::TitleAttributes{"smallSystem", ui::Color::system("secondaryLabel")};
  made->enabled = false;
  return made;
}

std::string MenuController::statusHeaderTitle() const {
  const protection::ProtectionManager& pm = *services_.protection;
  if (services_.protectionIntent()) {
    // A start that failed is no start under way.
    if (!pm.isProtected.get() && !pm.isConnecting.get() && pm.errorMessage.get()) {
      return std::string(kHeaders[ExtensionState::error]);
    }
    // With intent set, any other unprotected moment reads as enabling, even while connecting. Once
    // protected, the header is kHeaders at the index of the extension state's case.
    if (!pm.isProtected.get()) return "Enabling Protection";
    return std::string(kHeaders[static_cast<size_t>(static_cast<ExtensionState::Value>(pm.extensionState.get()))]);
  }
  // Without intent only the connecting flag matters, so an idle tunnel that has an error still
  // reads "Protection Disabled".
  return pm.isConnecting.get() ? "Disabling Protection" : "Protection Disabled";
}

bool MenuController::retryHidden() const {
  const protection::ProtectionManager& pm = *services_.protection;
  // The result means hidden. It turns false only for an idle tunnel that has an error message or a
  // status message containing "unavailable".
  bool candidate = true;
  if (!pm.isProtected.get() && !pm.isConnecting.get() &&
      (pm.errorMessage.get() || pm.statusMessage.get().find("unavailable") != std::string::npos)) {
    candidate = false;
  }
  if (auto bar = statusBarController.lock()) {
    // With a status bar controller, the statuses unknown, unprotected, compromised and recovering
    // always show the item whatever the tunnel flags say; other statuses keep the candidate.
    switch (bar->currentDNSStatus) {
      case DNSStatus::unknown:
      case DNSStatus::unprotected:
      case DNSStatus::compromised:
      case DNSStatus::recovering:
        return false;
      default:
        return candidate;
    }
  }
  return candidate;
}

void MenuController::buildMenu(ui::Menu& menu) {
  platform::assert_main_actor("MenuController.buildMenu");
  fillMenu(menu, true);
}

void MenuController::buildMenuForLook(ui::Menu& menu) {
  platform::assert_main_actor("MenuController.buildMenuForLook");
  fillMenu(menu, false);
}

void MenuController::fillMenu(ui::Menu& menu, bool fetchRegions) {
  // Automatic enabling is off, so the enabled flags set below are exactly what a person sees.
  menu.autoenablesItems = false;
  const protection::ProtectionManager& pm = *services_.protection;
  const std::shared_ptr<StatusBarController> bar = statusBarController.lock();
  // Without a status bar controller the status is empty. It then matches neither
  // temporarilyDisabled nor networkInterference, so both groups stay out and the toggle group
  // shows.
  const std::optional<DNSStatus> status = bar ? std::optional<DNSStatus>(bar->currentDNSStatus) : std::nullopt;

  auto header = item(statusHeaderTitle(), {});
  header->enabled = false;
  menu.addItem(header);
  if (!services_.rootTrust->isTrustedLocally()) {
    menu.addItem(item("Finish Setup: Install Security Certificate\u2026", "showCertStatus"));
  }
  if (status == DNSStatus::temporarilyDisabled) {
    menu.addItem(notice(temporarilyDisabledNotice));
    addSeparator(menu);
    menu.addItem(item("Re-enable Protection Now", "manuallyEnableProtection"));
  }
  if (status == DNSStatus::networkInterference) {
    menu.addItem(notice(interferenceNotice));
    addSeparator(menu);
    auto retry = item("Retry", "tryDoHFallback");
    retry->toolTip = "Retry TUN protection";
    menu.addItem(retry);
    auto unprotected = item("Use Unprotected DNS", "trySystemDNSFallback");
    unprotected->toolTip = "Stop TUN protection for basic connectivity";
    menu.addItem(unprotected);
    auto again = item("Test Connectivity Again", "retryConnectivityTest");
    again->toolTip = "Re-test connectivity and retry protection";
    menu.addItem(again);
  }
  addSeparator(menu);
  if (status != DNSStatus::networkInterference && status != DNSStatus::temporarilyDisabled) {
    const bool intent = services_.protectionIntent();
    const bool connecting = pm.isConnecting.get();
    std::string title = connecting ? (intent ? "Enabling..." : "Disabling...")
                                   : (intent ? "Disable Protection" : "Enable Protection");
    auto toggle = item(std::move(title), "toggleProtection");
    // While connecting, the title follows the intent ("Enabling..." or "Disabling...") and the
    // item cannot be chosen.
    toggle->enabled = !connecting;
    menu.addItem(toggle);
    auto retry = item("Retry Protection", "retryProtection");
    retry->hidden = retryHidden();
    menu.addItem(retry);
  }
  const ExtensionState state = pm.extensionState.get();
  if (state == ExtensionState::captivePortal || state == ExtensionState::inFlight) {
    menu.addItem(item("Open Wi-Fi Login Page...", "openCaptivePortal"));
  }
  addSeparator(menu);
  addVpnSection(menu, fetchRegions);
  addSeparator(menu);
  menu.addItem(item("Send Support Logs...", "sendSupportLogs"));
  std::string updateTitle = "Check for Updates...";
  if (const auto latest = services_.updates->latest()) {
    // Only these two decisions change the title: a last check with version 2.1 and decision
    // "forced" reads "Update Available (2.1)". Any other decision, or no decoded check, keeps
    // "Check for Updates...".
    if (latest->decision == "available" || latest->decision == "forced") {
      updateTitle = "Update Available (" + latest->version + ")";
    }
  }
  menu.addItem(item(std::move(updateTitle), "checkForUpdate"));
  menu.addItem(item("Certificate Status...", "showCertStatus"));
  menu.addItem(item("View Logs...", "viewLogs"));
  addSeparator(menu);
  menu.addItem(item("About Norvale", "showAbout"));
  menu.addItem(item("Privacy Policy", "showPrivacyPolicy"));
  addSeparator(menu);
  menu.addItem(item("Uninstall...", "uninstall"));
  auto quit = item("Quit Norvale", "quit");
  quit->keyEquivalent = "q";
  menu.addItem(quit);
}

void MenuController::performAction(std::string_view selector, ui::MenuItem& sender) {
  platform::assert_main_actor("MenuController.performAction");
  protection::ProtectionManager& pm = *services_.protection;
  const std::shared_ptr<StatusBarController> bar = statusBarController.lock();
  // Selectors are compared in turn, and an unknown one does nothing. The names ending in a colon
  // are the ones that read the sender.
  if (selector == "toggleProtection") {
    if (bar) bar->toggleProtection();
  } else if (selector == "retryProtection") {
    if (bar) bar->retryProtection();
  } else if (selector == "manuallyEnableProtection") {
    // The old error is cleared first, so the next menu's header and Retry Protection no longer
    // read it.
    pm.errorMessage = std::nullopt;
    pm.enableProtection();
  } else if (selector == "tryDoHFallback" || selector == "retryConnectivityTest") {
    pm.enableProtection();
  } else if (selector == "trySystemDNSFallback") {
    trySystemDNSFallback();
  } else if (selector == "openCaptivePortal") {
    // An empty captive-portal test address opens nothing.
    if (!services_.deployment.captivePortalTestURL.empty()) services_.urls->open(services_.deployment.captivePortalTestURL);
  } else if (selector == "showCertStatus") {
    certStatus_->openCertStatusWindow();
  } else if (selector == "viewLogs") {
    logViewer_->showLogViewerWindow();
  } else if (selector == "sendSupportLogs") {
    services_.supportRequests->confirmAndSendSupportLogs();
  } else if (selector == "checkForUpdate") {
    services_.updates->checkForUpdates(true);
  } else if (selector == "showAbout") {
    if (bar) bar->showAbout();
  } else if (selector == "showPrivacyPolicy") {
    // The privacy page opens only while the status bar controller is alive, although its address
    // comes from the deployment alone.
    if (bar) services_.urls->open(services_.deployment.websiteOrigin + "/privacy");
  } else if (selector == "uninstall") {
    if (auto delegate = reachableAppDelegate()) delegate->confirmCompleteUninstall();
  } else if (selector == "quit") {
    services_.desktop->terminate();
  } else if (selector == "connectVpn") {
    connectVpn();
  } else if (selector == "disconnectVpn") {
    disconnectVpn();
  } else if (selector == "selectVpnRegion:") {
    selectVpnRegion(sender);
  } else if (selector == "toggleVpnAutoConnect:") {
    toggleVpnAutoConnect(sender);
  }
}

void MenuController::trySystemDNSFallback() {
  ui::Alert alert;
  alert.style = ui::AlertStyle::warning;
  alert.messageText = "Stop Protection?";
  alert.informativeText =
      "This will stop TUN protection and use your network's default DNS.\n\nProtection can be re-enabled from the "
      "menu.";
  alert.buttons = {"Use Unprotected DNS", "Cancel"};
  std::shared_ptr<ui::AlertPresenter> alerts = services_.alerts;
  std::weak_ptr<protection::ProtectionManager> weak = services_.protection;
  // The alert is copied into the task and answered asynchronously. Only its first button, "Use
  // Unprotected DNS", stops protection, and a protection manager that is gone by then is left
  // alone.
  platform::spawn([alerts, alert, weak]() -> platform::Task<void> {
    const ui::AlertResponse response = co_await alerts->present(alert);
    if (!response.isButton(0)) co_return;
    if (auto pm = weak.lock()) pm->disableProtection();
  });
}

void MenuController::attachMenu() {
  // Does nothing while the status bar controller is gone.
  if (auto bar = statusBarController.lock()) bar->attachMenu();
}

}  // namespace norvale::app::menubar
