// AppDelegate: the application's delegate, which wires the whole application together at
// launch and answers clicks on its notifications.
//
// applicationDidFinishLaunching(), in this order: the status item and menu; the notification
// authorization request; the identity-rejection handler (the extension is told in a main-loop
// task); the observers of tunnel-status changes and of the protection controller's in-process
// "stateChanged" that run checkProtectionDrop; then launch task A
// (protection as the user intends it) and task B (enrollment, the VPN's auto-connect, version
// tracking and the telemetry start, the periodic update checks) queued on the main loop — they
// run after the call returns, A before B — and, still inside the call, the onboarding alert
// once per installation, the root-certificate trust prompt, the start-at-login policy and the
// conflicting-application detector. Whether the two alerts show is decided inside the call; the
// alerts themselves are shown one after the other by a task that waits for each answer, so the
// main loop keeps serving while a person reads them. Only a person's answer (a button) is
// remembered: "Got it" sets the onboarding flag, "Not Now" the trust decline. An alert closed
// without a button — the headless presenter's answer — records nothing, so the person still
// sees it at a later launch.
//
// Version tracking sends "install" or an upgrade event and keeps the version in the suite's
// "lastAppVersion" only once the event was delivered, so a failed one is sent again next launch.
// The drop notice comes only when protection went from on to off while the user wants it on,
// nothing is connecting and the application did not ask for the stop. A click on the
// "awaitingSetup" notification opens the certificate status window through the menu bar's shared
// opener. confirmCompleteUninstall() asks before the uninstall and reports an uninstall the
// system refused, or what of a finished one stays on the computer (the system folders the
// clean-up script could not remove) before the application quits. Main-actor only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "identity/client_cert_manager.h"
#include "menubar/menu_bar.h"
#include "menubar/neighbours.h"
#include "platform/observation.h"
#include "platform/preferences.h"
#include "platform/task.h"
#include "protection/conflicting_app_detector.h"
#include "protection/lifecycle_neighbours.h"
#include "protection/login_item.h"
#include "protection/notification_manager.h"
#include "protection/uninstall.h"
#include "support/support_log.h"
#include "ui/alert.h"
#include "ui/desktop.h"

namespace norvale::app {

struct AppDelegateParts {
  platform::PreferencesStore& preferences;
  platform::NotificationBus& bus;
  support::SupportLogBuffer& log;
  ui::Desktop& desktop;
  std::shared_ptr<ui::AlertPresenter> alerts;
  std::shared_ptr<protection::NotificationManager> notifications;
  std::shared_ptr<identity::IdentityRejectionHook> rejectionHook;
  // Builds the status item and menu with the delegate as the menu's application delegate.
  std::function<menubar::MenuBar(std::weak_ptr<menubar::AppDelegateActions>)> launchMenuBar;
  std::shared_ptr<protection::LaunchProtection> protection;
  std::shared_ptr<protection::ClientIdentity> identity;
  std::shared_ptr<protection::LocalRootTrust> rootTrust;
  std::shared_ptr<protection::VpnAutoConnect> vpn;
  std::shared_ptr<protection::Telemetry> telemetry;
  std::shared_ptr<protection::PeriodicUpdates> updates;
  std::shared_ptr<protection::LoginItemPolicy> loginItem;
  std::shared_ptr<protection::ConflictingAppDetector> conflicts;
  std::shared_ptr<protection::Uninstaller> uninstaller;
  std::optional<std::string> shortVersion;  // the bundle's "CFBundleShortVersionString"
};

class AppDelegate final : public menubar::AppDelegateActions, public std::enable_shared_from_this<AppDelegate> {
 public:
  static constexpr std::string_view defaultVersion = "2.0.0";
  static constexpr std::string_view lastAppVersionKey = "lastAppVersion";
  static constexpr std::string_view awaitingSetupIdentifier = "awaitingSetup";

  static std::shared_ptr<AppDelegate> create(AppDelegateParts parts);
  ~AppDelegate() override;

  std::optional<menubar::MenuBar> menuBar;  // none until launch
  bool lastKnownProtected = false;

  void applicationDidFinishLaunching();
  // A click on a notification with `identifier`; `completion` is called afterwards in every case.
  void userNotificationCenterDidReceive(std::string identifier, std::function<void()> completion);
  void trackAppVersion();
  void checkProtectionDrop();
  // The launch alerts' decisions: true when the alert is to be shown.
  bool showOnboardingIfNeeded();
  bool promptRootCATrustAtLaunch();
  // The alerts and what their answers do.
  platform::Task<void> presentOnboarding();
  platform::Task<void> presentRootCATrustPrompt();
  void confirmCompleteUninstall() override;

  // Launch tasks A and B; done() once they have returned.
  const platform::TaskHandle& launchTaskA() const { return taskA_; }
  const platform::TaskHandle& launchTaskB() const { return taskB_; }
  const platform::TaskHandle& launchAlerts() const { return alerts_; }

  std::string currentVersion() const;

 private:
  explicit AppDelegate(AppDelegateParts parts);
  platform::Preferences suite() const;
  static platform::Task<void> runTaskB(std::weak_ptr<AppDelegate> weak);
  static platform::Task<void> trackVersion(std::weak_ptr<AppDelegate> weak);
  static platform::Task<void> uninstallTask(std::weak_ptr<AppDelegate> weak);
  static platform::Task<void> launchAlertsTask(std::weak_ptr<AppDelegate> weak, bool onboarding, bool trustPrompt);

  AppDelegateParts parts_;
  platform::Subscription statusObserver_;
  platform::Subscription stateObserver_;  // the protection controller's "stateChanged"
  platform::TaskHandle taskA_;
  platform::TaskHandle taskB_;
  platform::TaskHandle alerts_;
};

namespace LaunchTexts {
inline constexpr std::string_view onboardingTitle = "Norvale is protecting you";
inline constexpr std::string_view onboardingText =
    "Norvale lives in your menu bar. The shield's shape and color show your status:\n\n"
    "\u2022 Green shield \u2014 Protected\n"
    "\u2022 Amber shield \u2014 Setup needed (install the Norvale certificate)\n"
    "\u2022 Red shield with a slash \u2014 Not filtered (using public DNS)\n"
    "\u2022 Gray shield \u2014 Connecting, paused, or waiting for the network\n"
    "\u2022 Blue shield with a key \u2014 VPN connected\n"
    "\u2022 Hollow outline \u2014 Protection turned off\n\n"
    "Click the shield any time to enable, disable, or connect the VPN.";
inline constexpr std::string_view trustTitle = "Install the Norvale Security Certificate";
inline constexpr std::string_view trustText =
    "Norvale blocks dangerous websites before they load. For your browser to show Norvale's warning page instead "
    "of a connection error, Norvale's security certificate needs to be trusted on this computer.\n\n"
    "Norvale records that trust itself; nothing will ask for a password. Norvale blocks dangerous sites "
    "either way, but until the certificate is trusted, blocked sites appear as connection errors instead of "
    "warning pages, and Norvale shows \"Setup Needed\" rather than Protected.";
inline constexpr std::string_view notInstalledTitle = "Certificate Not Installed";
inline constexpr std::string_view notInstalledText =
    "Norvale keeps blocking dangerous sites, but until the certificate is installed they appear as connection "
    "errors instead of Norvale's warning page, and Norvale shows \"Setup Needed\" rather than Protected.\n\n"
    "You can finish setup any time from the Norvale menu (Finish Setup / Certificate Status).";
inline constexpr std::string_view uninstallTitle = "Completely Uninstall Norvale";
inline constexpr std::string_view uninstallText =
    "This removes the Norvale system extension, VPN configuration, certificates and all local data. This cannot "
    "be undone.";
inline constexpr std::string_view uninstallFailedTitle = "Uninstall Didn't Finish";
inline constexpr std::string_view uninstallFailedText =
    "macOS did not confirm removal of the Norvale network extension, so nothing was uninstalled and Norvale is "
    "still working normally.\n\nThis usually means the authorization prompt was dismissed. Choose Uninstall again "
    "and approve the prompt when macOS asks.";
}  // namespace LaunchTexts

}  // namespace norvale::app
