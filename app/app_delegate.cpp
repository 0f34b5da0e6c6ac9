/*
 * Wires the application's parts together at launch and handles what reaches the delegate
 * afterwards: notification clicks, tunnel-status and controller-state announcements, and the
 * uninstall command. Callbacks and spawned tasks capture only a weak pointer to the delegate,
 * re-lock it after each suspension and stop quietly once it is gone. Preferences are read and
 * written through suite(), which opens the app-group store on every call rather than caching a
 * handle. lastKnownProtected carries state between drop checks, so a notice needs an on-to-off
 * change. Uninstall runs as its own task: it confirms, uninstalls, reports, then terminates.
 */
#include "app_delegate.h"

#include "platform/tunnel_system.h"
#include "v2_constants.h"

namespace norvale::app {

namespace {
constexpr std::string_view rootCAComponent = "RootCA";
}

// Uses new because the constructor is private, where make_shared cannot reach it. A shared_ptr
// owner is required, since weak_from_this is used throughout.
std::shared_ptr<AppDelegate> AppDelegate::create(AppDelegateParts parts) {
  return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(parts)));
}

AppDelegate::AppDelegate(AppDelegateParts parts) : parts_(std::move(parts)) {}

AppDelegate::~AppDelegate() = default;

platform::Preferences AppDelegate::suite() const { return parts_.preferences.open(V2Constants::appGroupIdentifier); }

// Falls back to defaultVersion when the bundle supplied no short version.
std::string AppDelegate::currentVersion() const { return parts_.shortVersion.value_or(std::string(defaultVersion)); }

void AppDelegate::applicationDidFinishLaunching() {
  platform::assert_main_actor("AppDelegate.applicationDidFinishLaunching");
  // Every handler and task below holds this weak pointer, so none of them keeps the delegate
  // alive.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // 1. An accessory application: nothing to do here, there is no Dock.
  // 2. The status item and its menu.
  menuBar = parts_.launchMenuBar(std::weak_ptr<menubar::AppDelegateActions>(weak));
  // 3. Notifications.
  parts_.notifications->requestAuthorization();
  // 4. A server's rejection of the device certificate reaches the tunnel extension.
  parts_.rejectionHook->registerHandler([protection = std::weak_ptr<protection::LaunchProtection>(parts_.protection)] {
    // Defers the relay to the main loop and holds protection weakly, so the hook never keeps the
    // controller alive.
    platform::main_loop().post([protection] {
      if (auto p = protection.lock()) p->relayIdentityRejection();
    });
  });
  // 5. The protection-drop watcher. It also follows the protection controller's own announcements,
  // read as they are made: a status change can be handled before the controller shows what it
  // means (a tunnel taken over at launch), and by the next turn of the loop what the drop set off
  // (a re-engage, the VPN session's steps) already shows protection as connecting again.
  statusObserver_ = parts_.bus.add_observer(std::string(platform::vpnStatusDidChangeNotification), nullptr,
                                            &platform::main_loop(), [weak](const platform::Notification&) {
                                              platform::main_loop().post([weak] {
                                                if (auto self = weak.lock()) self->checkProtectionDrop();
                                              });
                                            });
  // Both observers feed the same check. Because lastKnownProtected is updated on every call, a
  // second announcement of the same drop finds it already false and posts no second notice.
  stateObserver_ = parts_.bus.add_observer(std::string(V2Constants::stateChangedDarwinNotification), nullptr,
                                           &platform::main_loop(), [weak](const platform::Notification&) {
                                             if (auto self = weak.lock()) self->checkProtectionDrop();
                                           });
  // 6. and 7. The launch tasks, which run once this call has returned.
  taskA_ = platform::spawn([weak]() -> platform::Task<void> {
    if (auto self = weak.lock()) self->parts_.protection->startIfIntendedAtLaunch();
    co_return;
  });
  taskB_ = platform::spawn(runTaskB(weak));
  // 8. and 9. The alerts' decisions now, the alerts themselves in order once the loop serves.
  const bool onboarding = showOnboardingIfNeeded();
  // Both decisions are evaluated into separate variables, so this call always runs: when trust is
  // already present it also records rootCAInstalled.
  const bool trustPrompt = promptRootCATrustAtLaunch();
  // When neither alert is needed, alerts_ stays an empty handle.
  if (onboarding || trustPrompt) alerts_ = platform::spawn(launchAlertsTask(weak, onboarding, trustPrompt));
  // 10. Start at login.
  parts_.loginItem->ensureLoginItem();
  // 11. Conflicting applications.
  parts_.conflicts->start();
}

platform::Task<void> AppDelegate::runTaskB(std::weak_ptr<AppDelegate> weak) {
  std::shared_ptr<protection::ClientIdentity> identity;
  if (auto self = weak.lock()) identity = self->parts_.identity;
  // Identity is copied out so the delegate is not held during enrollment. Without an identity,
  // none of task B runs: no auto-connect, version tracking, telemetry or update checks.
  if (!identity) co_return;
  co_await identity->ensureEnrolled();
  // The delegate may have gone while enrollment was awaited.
  auto self = weak.lock();
  if (!self) co_return;
  self->parts_.vpn->autoConnectVpnAtLaunch();
  // Spawns its own task, so telemetry and update checks do not wait for the version event to be
  // delivered.
  self->trackAppVersion();
  self->parts_.telemetry->start();
  self->parts_.updates->startPeriodicChecks();
}

void AppDelegate::trackAppVersion() {
  platform::spawn(trackVersion(weak_from_this()));
}

platform::Task<void> AppDelegate::trackVersion(std::weak_ptr<AppDelegate> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  const std::string current = self->currentVersion();
  const std::shared_ptr<protection::Telemetry> telemetry = self->parts_.telemetry;
  platform::PreferencesStore& preferences = self->parts_.preferences;
  // Example: stored "1.9.0" and current "2.0.0" sends sendUpgrade("1.9.0", "2.0.0"). A stored
  // value equal to current sends nothing.
  const std::optional<std::string> stored = self->suite().string(lastAppVersionKey);
  self.reset();  // the events may take long; the delegate may go meanwhile
  bool delivered = false;
  if (stored) {
    if (*stored == current) co_return;
    delivered = co_await telemetry->sendUpgrade(*stored, current);
  } else {
    // The bundle-id domain is consulted only when the app group holds no value, and it is never
    // written. An empty string there counts as absent and leads to sendInstall.
    const std::optional<std::string> older =
        preferences.open(V2Constants::appBundleId).string(lastAppVersionKey);
    if (older && !older->empty()) {
      delivered = co_await telemetry->sendUpgrade(*older, current);
    } else {
      delivered = co_await telemetry->sendInstall();
    }
  }
  // Writes through the store directly because suite() needs the delegate, which was released
  // above. An undelivered event leaves the key unchanged, so the same event is attempted next
  // launch.
  if (delivered) preferences.open(V2Constants::appGroupIdentifier).set(lastAppVersionKey, current);
}

void AppDelegate::checkProtectionDrop() {
  platform::assert_main_actor("AppDelegate.checkProtectionDrop");
  // Example: previously protected, now not, intent flag set, nothing connecting and no stop asked
  // for gives one protectionStopped notice. If any condition fails, nothing is posted.
  const bool isProtected = parts_.protection->isProtected();
  // A stop the application asked for (a VPN connect, disconnect or region change, the session's
  // redial, the removal at uninstall) is no interruption, even while nothing is connecting yet.
  if (lastKnownProtected && !isProtected && suite().flag(V2Constants::protectionIntentKey) &&
      !parts_.protection->isConnecting() && !parts_.protection->lastDropAsked()) {
    parts_.notifications->post(protection::Notifications::protectionStopped);
  }
  // Updated even when the notice was suppressed, so a suppressed drop is never reported on a later
  // call.
  lastKnownProtected = isProtected;
}

void AppDelegate::userNotificationCenterDidReceive(std::string identifier, std::function<void()> completion) {
  // Deferred to the main loop. The completion runs even when the delegate no longer exists.
  platform::main_loop().post([weak = weak_from_this(), identifier = std::move(identifier),
                              completion = std::move(completion)] {
    if (auto self = weak.lock()) {
      self->parts_.desktop.activate(true);
      // menuBar is set only in applicationDidFinishLaunching, so a click before launch just
      // activates the application.
      if (identifier == awaitingSetupIdentifier && self->menuBar) self->menuBar->certStatus->openCertStatusWindow();
    }
    if (completion) completion();
  });
}

bool AppDelegate::showOnboardingIfNeeded() {
  const platform::Preferences prefs = suite();
  // With no available store the flag cannot be read, so onboarding is shown at every such launch.
  return !(prefs.available() && prefs.flag(V2Constants::DefaultsKeys::hasShownOnboarding));
}

bool AppDelegate::promptRootCATrustAtLaunch() {
  if (parts_.rootTrust->isTrustedLocally()) {
    suite().set(V2Constants::DefaultsKeys::rootCAInstalled, true);
    return false;
  }
  // Set only by the second button of presentRootCATrustPrompt. Nothing here clears it.
  if (suite().flag(V2Constants::DefaultsKeys::rootCATrustDeclined)) {
    parts_.log.info(rootCAComponent,
                    "trust install previously declined; not re-prompting (state still shows Setup Needed)");
    return false;
  }
  return true;
}

platform::Task<void> AppDelegate::presentOnboarding() {
  // Holds the delegate across the awaited alert, since members are used after the co_await.
  auto self = shared_from_this();
  ui::Alert alert;
  alert.style = ui::AlertStyle::informational;
  alert.messageText = std::string(LaunchTexts::onboardingTitle);
  alert.informativeText = std::string(LaunchTexts::onboardingText);
  alert.buttons = {"Got it"};
  alert.activatesApplication = true;
  parts_.desktop.activate(true);
  const ui::AlertResponse answer = co_await parts_.alerts->present(std::move(alert));
  // Only button 0 records the flag. An answer without a button leaves it unset, so onboarding
  // returns next launch.
  if (answer.isButton(0)) suite().set(V2Constants::DefaultsKeys::hasShownOnboarding, true);
}

platform::Task<void> AppDelegate::presentRootCATrustPrompt() {
  auto self = shared_from_this();
  ui::Alert alert;
  alert.style = ui::AlertStyle::informational;
  alert.messageText = std::string(LaunchTexts::trustTitle);
  alert.informativeText = std::string(LaunchTexts::trustText);
  alert.buttons = {"Install Certificate", "Not Now"};
  alert.activatesApplication = true;
  parts_.desktop.activate(true);
  const ui::AlertResponse answer = co_await parts_.alerts->present(std::move(alert));
  if (!answer.button) co_return;  // closed without a choice: asked again at the next launch
  if (!answer.isButton(0)) {
    parts_.log.info(rootCAComponent, "User declined certificate trust install");
    suite().set(V2Constants::DefaultsKeys::rootCATrustDeclined, true);
    co_return;
  }
  // Requires both a successful install and a fresh trust check. Install reporting success while
  // trust is still absent falls through to the warning below.
  if (parts_.rootTrust->install() && parts_.rootTrust->isTrustedLocally()) {
    parts_.log.info(rootCAComponent, "Certificate trust provisioned at launch");
    platform::main_loop().post([protection = std::weak_ptr<protection::LaunchProtection>(parts_.protection)] {
      if (auto p = protection.lock()) p->relayWarningCaTrust(true);
    });
    co_return;
  }
  // The failure warning sets no decline flag, so the prompt is offered again at the next launch.
  ui::Alert failed;
  failed.style = ui::AlertStyle::warning;
  failed.messageText = std::string(LaunchTexts::notInstalledTitle);
  failed.informativeText = std::string(LaunchTexts::notInstalledText);
  failed.buttons = {"OK"};
  co_await parts_.alerts->present(std::move(failed));
}

platform::Task<void> AppDelegate::launchAlertsTask(std::weak_ptr<AppDelegate> weak, bool onboarding,
                                                   bool trustPrompt) {
  // The trust prompt waits for the onboarding answer, and the delegate is re-locked before each
  // alert.
  if (onboarding) {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->presentOnboarding();
  }
  if (trustPrompt) {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->presentRootCATrustPrompt();
  }
}

void AppDelegate::confirmCompleteUninstall() {
  platform::assert_main_actor("AppDelegate.confirmCompleteUninstall");
  platform::spawn(uninstallTask(weak_from_this()));
}

platform::Task<void> AppDelegate::uninstallTask(std::weak_ptr<AppDelegate> weak) {
  // Unlike the launch tasks, this one keeps the delegate strongly from here to terminate.
  auto self = weak.lock();
  if (!self) co_return;
  ui::Alert confirm;
  confirm.style = ui::AlertStyle::warning;
  confirm.messageText = std::string(LaunchTexts::uninstallTitle);
  confirm.informativeText = std::string(LaunchTexts::uninstallText);
  confirm.buttons = {"Uninstall Completely", "Cancel"};
  confirm.activatesApplication = true;
  self->parts_.desktop.activate(true);
  const ui::AlertResponse answer = co_await self->parts_.alerts->present(std::move(confirm));
  // Cancel, or closing without a button, ends the task with nothing changed.
  if (!answer.isButton(0)) co_return;
  const protection::UninstallOutcome outcome = co_await self->parts_.uninstaller->performUninstall(std::nullopt);
  // Returns without terminating, so the application keeps running after a refused uninstall.
  if (outcome == protection::UninstallOutcome::extensionStillInstalled) {
    ui::Alert failed;
    failed.style = ui::AlertStyle::warning;
    failed.messageText = std::string(LaunchTexts::uninstallFailedTitle);
    failed.informativeText = std::string(LaunchTexts::uninstallFailedText);
    failed.buttons = {"OK"};
    failed.activatesApplication = true;
    self->parts_.desktop.activate(true);
    co_await self->parts_.alerts->present(std::move(failed));
    co_return;
  }
  // What the clean-up could not remove is told where the person looks (the alert; without a
  // desktop, standard error): the support log has stopped writing by now.
  if (const auto& left = self->parts_.uninstaller->systemPartLeft()) {
    ui::Alert stays;
    stays.style = ui::AlertStyle::warning;
    stays.messageText = std::string(protection::Uninstaller::systemPartLeftTitle);
    stays.informativeText = left->explanation();
    stays.buttons = {"OK"};
    stays.activatesApplication = true;
    self->parts_.desktop.activate(true);
    co_await self->parts_.alerts->present(std::move(stays));
  }
  // Reached after every other outcome, whether or not the leftovers alert was shown.
  self->parts_.desktop.terminate();
}

}  // namespace norvale::app
