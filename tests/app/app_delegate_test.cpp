// The launch sequence and the complete uninstall with recording neighbours and one call journal.
#include "app_delegate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "harness/test_platform.h"
#include "menubar/cert_status_window.h"
#include "menubar/recording_neighbours.h"
#include "platform/application_watch.h"
#include "platform/login_items.h"
#include "platform/process_runner.h"
#include "platform/system_extensions.h"
#include "platform/tunnel_system.h"
#include "platform/url_opener.h"
#include "platform/user_notifications.h"
#include "protection/system_extension_manager.h"

namespace norvale::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Journal = std::vector<std::string>;

// Answers the launch's status questions from three fields that the tests set directly. Every
// action appends its name to the fixture's shared journal, so a test can compare the order of
// calls across all the recording parts at once. removeAllConfigurations finishes without awaiting
// anything.
struct RecordingProtection final : protection::LaunchProtection {
  explicit RecordingProtection(Journal& j) : journal(j) {}
  Journal& journal;
  // Read by isProtected. The drop tests flip it to act out the tunnel going on or off.
  bool protectedNow = false;
  bool connecting = false;
  // Reported by lastDropAsked. A true value here is the drop-notice case in which the application
  // stopped the tunnel itself, where no notice may come.
  bool dropAsked = false;
  bool isProtected() override { return protectedNow; }
  bool isConnecting() override { return connecting; }
  bool lastDropAsked() override { return dropAsked; }
  void startIfIntendedAtLaunch() override { journal.push_back("startIfIntendedAtLaunch"); }
  void relayIdentityRejection() override { journal.push_back("relayIdentityRejection"); }
  // The flag is written into the entry as "true" or "false", so the install test can look for
  // "relayWarningCaTrust true" exactly.
  void relayWarningCaTrust(bool trusted) override {
    journal.push_back(std::string("relayWarningCaTrust ") + (trusted ? "true" : "false"));
  }
  platform::Task<void> removeAllConfigurations() override {
    journal.push_back("removeAllConfigurations");
    co_return;
  }
  // These two calls bracket an uninstall. When the system extension refuses to go, the journal
  // holds only this pair.
  void beginRemoval() override { journal.push_back("beginRemoval"); }
  void endRemoval() override { journal.push_back("endRemoval"); }
};

// Records enrollment and the uninstall purge. "ensureEnrolled" shows where launch task B stands,
// and "purgeForUninstall" shows its place in the removal order.
struct RecordingIdentity final : protection::ClientIdentity {
  explicit RecordingIdentity(Journal& j) : journal(j) {}
  Journal& journal;
  platform::Task<void> ensureEnrolled() override {
    journal.push_back("ensureEnrolled");
    co_return;
  }
  void purgeForUninstall() override { journal.push_back("purgeForUninstall"); }
};

// isTrustedLocally answers from `trusted`. install makes the root trusted only when both
// installWrites and installTrusts are set, yet it reports success from installWrites alone. For
// example, installTrusts=false gives install()==true with trusted still false.
struct FakeRootTrust final : protection::LocalRootTrust {
  explicit FakeRootTrust(Journal& j) : journal(j) {}
  Journal& journal;
  bool trusted = false;
  bool installWrites = true;
  // Cleared by the install test's "refused" round, so that install succeeds but trust never
  // follows. That round expects the "Certificate Not Installed" warning.
  bool installTrusts = true;
  bool isTrustedLocally() override {
    journal.push_back("isTrustedLocally");
    return trusted;
  }
  bool install() override {
    journal.push_back("install");
    if (installWrites && installTrusts) trusted = true;
    return installWrites;
  }
  // Journalled under a name unlike "install", so contains("install") cannot match it, and it
  // always reports success.
  bool remove() override {
    journal.push_back("removeRootTrust");
    return true;
  }
};

// Both sends return `delivers`. The version tests use it to check that the version is stored only
// after a delivered event.
struct RecordingTelemetry final : protection::Telemetry {
  explicit RecordingTelemetry(Journal& j) : journal(j) {}
  Journal& journal;
  bool delivers = true;
  platform::Task<bool> sendInstall() override {
    journal.push_back("sendInstall");
    co_return delivers;
  }
  // The entry has the form "sendUpgrade 1.4.2 -> 2.1.0", which the version cases match whole.
  platform::Task<bool> sendUpgrade(std::string from, std::string to) override {
    journal.push_back("sendUpgrade " + from + " -> " + to);
    co_return delivers;
  }
  void start() override { journal.push_back("telemetry.start"); }
  // Feedback, when present, follows one space. performUninstall("too slow") therefore journals
  // "sendUninstall too slow", and std::nullopt journals plain "sendUninstall".
  void sendUninstall(std::optional<std::string> feedback) override {
    journal.push_back("sendUninstall" + (feedback ? " " + *feedback : std::string()));
  }
};

// Only notes that the launch asked for the VPN to auto-connect. It is a step of task B.
struct RecordingVpn final : protection::VpnAutoConnect {
  explicit RecordingVpn(Journal& j) : journal(j) {}
  Journal& journal;
  void autoConnectVpnAtLaunch() override { journal.push_back("autoConnectVpnAtLaunch"); }
};

// Only notes the start of periodic update checks. Task B takes this step after telemetry.start.
struct RecordingUpdates final : protection::PeriodicUpdates {
  explicit RecordingUpdates(Journal& j) : journal(j) {}
  Journal& journal;
  void startPeriodicChecks() override { journal.push_back("startPeriodicChecks"); }
};

// The platform's login item and workspace, noting when the launch looks at them.
struct JournalLoginItem final : platform::LoginItemService {
  explicit JournalLoginItem(Journal& j) : journal(j) {}
  Journal& journal;
  // Each call journals first and then hands off to the scripted item. The launch test sees
  // "loginItem.status" and "loginItem.register" inside applicationDidFinishLaunching, and the
  // uninstall sees "loginItem.unregister".
  platform::LoginItemStatus status() override {
    journal.push_back("loginItem.status");
    return item.status();
  }
  std::optional<platform::PlatformError> registerItem() override {
    journal.push_back("loginItem.register");
    return item.registerItem();
  }
  std::optional<platform::PlatformError> unregisterItem() override {
    journal.push_back("loginItem.unregister");
    return item.unregisterItem();
  }
  // Holds the actual registration state. The wrapper around it only records.
  platform::ScriptedLoginItem item;
};

struct JournalWorkspace final : platform::Workspace {
  explicit JournalWorkspace(Journal& j) : journal(j) {}
  Journal& journal;
  // Journals "workspace.scan" and reports no running applications, so the conflict detector's
  // first scan at launch finds nothing to act on.
  std::vector<platform::RunningApplication> running_applications() override {
    journal.push_back("workspace.scan");
    return {};
  }
  platform::RunningApplication current_application() override { return {}; }
  void activate(const platform::RunningApplication&) override {}
  // Every pid counts as a live process.
  bool process_exists(int) override { return true; }
};

// Builds the real protection managers over scripted platform services and the recording parts, all
// of which write to one journal. makeDelegate wires them into an AppDelegate, and the event loop
// `p.loop` runs every task and alert the test waits on.
class AppDelegateTest : public ::testing::Test {
 protected:
  // The order matters: the notification manager needs the center, and both the login-item policy
  // and the conflict detector need the notification manager. The uninstaller needs all of these
  // plus the process runner. Members with default initializers, such as protection, identity,
  // rootTrust, telemetry and keystore, already exist when SetUp runs.
  void SetUp() override {
    center = platform::ScriptedNotificationCenter::create();
    notifications = protection::NotificationManager::create(center, p.log);
    extensionService = platform::ScriptedSystemExtensionService::create();
    systemExtensions = protection::SystemExtensionManager::create(
        extensionService, std::make_shared<platform::UnhandledUrlOpener>(), p.log);
    loginItem = std::make_shared<protection::LoginItemPolicy>(p.env, loginItemService, p.preferences, notifications,
                                                              p.log);
    detector = protection::ConflictingAppDetector::create(workspace, watch, notifications);
    // A real POSIX runner, so the clean-up script tests start an actual /bin/sh.
    processes = std::make_shared<platform::PosixProcessRunner>();
    // No elevation helper and the default administrator setting. Tests that need either build
    // their own Uninstaller.
    uninstaller = protection::Uninstaller::create(protection::UninstallParts{
        .env = p.env,
        .systemExtensions = systemExtensions,
        .protection = protection,
        .identity = identity,
        .keystore = keystore,
        .preferences = p.preferences,
        .loginItem = loginItem,
        .rootTrust = rootTrust,
        .telemetry = telemetry,
        .processes = processes,
        .elevationHelper = {},
        .log = p.log,
    });
    // The certificate status window made in launchMenuBar reads these raw pointers, so the fixture
    // must outlive every window it opens.
    services.preferences = &p.preferences;
    services.bus = &p.bus;
    services.log = &p.log;
    services.clocks = p.loop.shared_virtual_clocks();
    services.desktop = &desktop;
    services.alerts = alerts;
    // A separate root-trust recorder for the menu bar. The window's trust checks reach it rather
    // than FakeRootTrust, so they leave no "isTrustedLocally" entries in the journal.
    services.rootTrust = std::make_shared<menubar::RecordingRootTrust>();
  }

  // Builds a new delegate on every call over the same fixture parts. It reads `alerts`, `version`
  // and `uninstaller` at call time, so a test that replaces one of them before calling gets the
  // new one.
  std::shared_ptr<AppDelegate> makeDelegate() {
    return AppDelegate::create(AppDelegateParts{
        .preferences = p.preferences,
        .bus = p.bus,
        .log = p.log,
        .desktop = desktop,
        .alerts = alerts,
        .notifications = notifications,
        .rejectionHook = hook,
        .launchMenuBar = [this](std::weak_ptr<menubar::AppDelegateActions> actions) {
          // The first entry of every launch. The launch test expects it before the trust check.
          journal.push_back("menuBar");
          menubar::MenuBar bar;
          bar.certStatus = std::make_shared<menubar::CertStatusWindowController>(services);
          // Kept weak, so the launch test can check through lock() that the menu bar was handed
          // the delegate itself.
          delegateActions = std::move(actions);
          return bar;
        },
        .protection = protection,
        .identity = identity,
        .rootTrust = rootTrust,
        .vpn = std::make_shared<RecordingVpn>(journal),
        .telemetry = telemetry,
        .updates = std::make_shared<RecordingUpdates>(journal),
        .loginItem = loginItem,
        .conflicts = detector,
        .uninstaller = uninstaller,
        .shortVersion = version,
    });
  }

  // Launches and lets the launch tasks and the alerts run.
  std::shared_ptr<AppDelegate> launch() {
    // applicationDidFinishLaunching takes only its synchronous steps. The launch tasks and the
    // alerts wait on the loop until settle runs them.
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    settle();
    return delegate;
  }
  // Runs only what the loop has queued. Notification deliveries come from the center's own thread,
  // and delivered() waits for those.
  void settle() { p.loop.run_until_idle(); }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // Formats the latest 200 log entries as "level component: message", the form the tests search,
    // e.g. "info RootCA: ...".
    for (const auto& e : p.log.snapshot(200)) out.push_back(e.level + " " + e.component + ": " + e.message);
    return out;
  }
  std::vector<std::string> titles(const std::vector<ui::Alert>& alerts) {
    std::vector<std::string> out;
    for (const auto& a : alerts) out.push_back(a.messageText);
    return out;
  }
  // Waits for the notification center's system thread to deliver `n` notifications.
  std::vector<platform::UserNotificationRequest> delivered(size_t n) {
    // Waits at most 5 seconds and then returns whatever arrived, even if fewer than `n`. Callers
    // therefore assert the size themselves.
    p.loop.run_until([&] { return center->delivered().size() >= n; }, 5s);
    settle();
    return center->delivered();
  }
  // Compares whole entries, so "install" does not match "isTrustedLocally".
  bool contains(const std::string& call) { return std::find(journal.begin(), journal.end(), call) != journal.end(); }

  testing::TestPlatform p;
  Journal journal;
  ui::Desktop desktop;
  // Tests assign a fresh presenter before a second launch, so presented() then lists only that
  // launch's alerts.
  std::shared_ptr<ui::ScriptedAlertPresenter> alerts = std::make_shared<ui::ScriptedAlertPresenter>();
  std::shared_ptr<platform::ScriptedNotificationCenter> center;
  std::shared_ptr<protection::NotificationManager> notifications;
  std::shared_ptr<platform::ScriptedSystemExtensionService> extensionService;
  std::shared_ptr<protection::SystemExtensionManager> systemExtensions;
  // Fired directly by the rejection test. The delegate is expected to relay it only from the main
  // loop.
  std::shared_ptr<identity::IdentityRejectionHook> hook = std::make_shared<identity::IdentityRejectionHook>();
  std::shared_ptr<RecordingProtection> protection = std::make_shared<RecordingProtection>(journal);
  std::shared_ptr<RecordingIdentity> identity = std::make_shared<RecordingIdentity>(journal);
  std::shared_ptr<FakeRootTrust> rootTrust = std::make_shared<FakeRootTrust>(journal);
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>(journal);
  std::shared_ptr<JournalLoginItem> loginItemService = std::make_shared<JournalLoginItem>(journal);
  std::shared_ptr<protection::LoginItemPolicy> loginItem;
  JournalWorkspace workspace{journal};
  platform::ScriptedApplicationWatch watch;
  std::shared_ptr<protection::ConflictingAppDetector> detector;
  // In memory. The uninstall tests add two WireGuard items here and count them afterwards.
  std::shared_ptr<platform::Keystore> keystore = platform::Keystore::in_memory(false);
  std::shared_ptr<platform::PosixProcessRunner> processes;
  std::shared_ptr<protection::Uninstaller> uninstaller;
  menubar::MenuBarServices services;
  std::weak_ptr<menubar::AppDelegateActions> delegateActions;
  // The bundle version that appears in the expected upgrade events. Resetting it stands for a
  // bundle with no version.
  std::optional<std::string> version = "2.1.0";
};

// ---- the launch sequence

TEST_F(AppDelegateTest, LaunchRunsItsStepsInOrderAndTheTasksAfterTheCallReturns) {
  // With the root already trusted, the launch only asks isTrustedLocally and never calls install.
  rootTrust->trusted = true;
  auto delegate = makeDelegate();
  delegate->applicationDidFinishLaunching();
  // Inside the call: the menu bar, the trust asked, start at login, the detector's first scan.
  EXPECT_EQ(journal, (Journal{"menuBar", "isTrustedLocally", "loginItem.status", "loginItem.register",
                              "workspace.scan"}));
  // The conflict detector registers two observers on the application watch during the call.
  EXPECT_EQ(watch.liveObservers(), 2);
  EXPECT_EQ(delegateActions.lock(), delegate);
  // Notification authorization is requested once, before the call returns.
  EXPECT_EQ(center->authorizationRequests().size(), 1u);
  settle();
  // Then task A, then task B's steps one after the other.
  EXPECT_EQ(Journal(journal.begin() + 5, journal.end()),
            (Journal{"startIfIntendedAtLaunch", "ensureEnrolled", "autoConnectVpnAtLaunch", "telemetry.start",
                     "startPeriodicChecks", "sendInstall"}));
  // After settling, both launch tasks report done.
  EXPECT_TRUE(delegate->launchTaskA().done());
  EXPECT_TRUE(delegate->launchTaskB().done());
}

// Each case is traced through trackAppVersion. A suite version wins; otherwise a non-empty
// standard-domain version counts as an upgrade source; otherwise it is an install. The suite keeps
// the new version only when the event was delivered. For example, "upgrade lost" (suite 2.0.0, not
// delivered) sends "sendUpgrade 2.0.0 -> 2.1.0" and leaves 2.0.0 stored.
TEST_F(AppDelegateTest, VersionTrackingSendsTheRightEventAndKeepsTheVersionOnlyWhenDelivered) {
  struct Case {
    const char* name;
    std::optional<std::string> suiteVersion;
    std::optional<std::string> standardVersion;
    bool delivers;
    std::vector<std::string> events;
    std::optional<std::string> storedAfter;
  };
  const Case cases[] = {
      {"first launch", std::nullopt, std::nullopt, true, {"sendInstall"}, "2.1.0"},
      {"first launch, event lost", std::nullopt, std::nullopt, false, {"sendInstall"}, std::nullopt},
      {"empty standard version", std::nullopt, "", true, {"sendInstall"}, "2.1.0"},
      {"older installation", std::nullopt, "1.4.2", true, {"sendUpgrade 1.4.2 -> 2.1.0"}, "2.1.0"},
      {"upgrade", "2.0.0", "1.0.0", true, {"sendUpgrade 2.0.0 -> 2.1.0"}, "2.1.0"},
      {"upgrade lost", "2.0.0", std::nullopt, false, {"sendUpgrade 2.0.0 -> 2.1.0"}, "2.0.0"},
      {"same version", "2.1.0", std::nullopt, true, {}, "2.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the journal and both preference domains, so every case starts from a first launch
    // before its own versions are set.
    journal.clear();
    p.preferences.remove_domain(V2Constants::appGroupIdentifier);
    p.preferences.remove_domain(V2Constants::appBundleId);
    if (c.suiteVersion) p.suite().set("lastAppVersion", *c.suiteVersion);
    if (c.standardVersion) p.preferences.open(V2Constants::appBundleId).set("lastAppVersion", *c.standardVersion);
    telemetry->delivers = c.delivers;
    // A new delegate for each case. trackAppVersion is called alone, so only the telemetry entries
    // reach the journal.
    auto delegate = makeDelegate();
    delegate->trackAppVersion();
    settle();
    EXPECT_EQ(journal, c.events);
    EXPECT_EQ(p.suite().string("lastAppVersion"), c.storedAfter);
    // The older installation's value is only ever read.
    EXPECT_EQ(p.preferences.open(V2Constants::appBundleId).string("lastAppVersion"), c.standardVersion);
  }
}

TEST_F(AppDelegateTest, WithoutABundleVersionTheVersionIsTwoZeroZero) {
  // With no bundle version, 2.0.0 is what gets stored.
  version.reset();
  auto delegate = makeDelegate();
  delegate->trackAppVersion();
  settle();
  EXPECT_EQ(p.suite().string("lastAppVersion"), "2.0.0");
}

// A notice comes only when protection was last seen on, is now off, the intent is on, the tunnel
// is not connecting and the application did not ask for the stop. In every case lastKnownProtected
// afterwards equals the current state.
TEST_F(AppDelegateTest, TheDropNoticeComesOnlyWhenProtectionWasSeenOnAndTheUserStillWantsIt) {
  struct Case {
    const char* name;
    bool seenOn, nowOn, intent, connecting;
    bool asked;  // the application stopped the tunnel itself
    bool notice;
  };
  const Case cases[] = {
      {"dropped", true, false, true, false, false, true},
      {"connecting", true, false, true, true, false, false},
      {"intent off", true, false, false, false, false, false},
      {"never seen on", false, false, true, false, false, false},
      {"still on", true, true, true, false, false, false},
      {"a stop the application asked for", true, false, true, false, true, false},
  };
  // One launch serves every case. Each case counts the deliveries first and expects at most one
  // more.
  auto delegate = launch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = center->delivered().size();
    p.suite().set(V2Constants::protectionIntentKey, c.intent);
    delegate->lastKnownProtected = c.seenOn;
    protection->protectedNow = c.nowOn;
    protection->connecting = c.connecting;
    protection->dropAsked = c.asked;
    // The tunnel's status changed: the observer checks on the main loop.
    p.bus.post(std::string(platform::vpnStatusDidChangeNotification), this);
    settle();
    // When no notice is expected this returns at once with the old count, and the ASSERT confirms
    // that nothing extra arrived.
    const auto posted = delivered(before + (c.notice ? 1 : 0));
    ASSERT_EQ(posted.size(), before + (c.notice ? 1 : 0));
    if (c.notice) {
      EXPECT_EQ(posted.back().content.title, "Norvale protection stopped");
      EXPECT_EQ(posted.back().content.body, "Protection was interrupted. Open the Norvale menu to re-enable it.");
    }
    EXPECT_EQ(delegate->lastKnownProtected, c.nowOn);
  }
}

// The drop notice follows the protection controller's announcements as they are made, whatever
// the order of the tunnel's status changes around them: a tunnel taken over at launch, whose status
// change is handled before the controller shows protection on, and a drop that at once sets off a
// re-engage (connecting again by the loop's next turn).
TEST_F(AppDelegateTest, TheDropNoticeReadsProtectionAsTheControllerAnnouncesIt) {
  // First a status change is handled before the controller announces protection on, as with a
  // tunnel taken over at launch, and no notice may come. After that, each round must yield exactly
  // one notice.
  auto delegate = launch();
  p.suite().set(V2Constants::protectionIntentKey, true);
  // Sets the state the delegate will read and then posts the controller's state-changed
  // notification with no sender.
  const auto announce = [&](bool on) {
    protection->protectedNow = on;
    p.bus.post(std::string(V2Constants::stateChangedDarwinNotification), nullptr);
  };
  protection->protectedNow = false;
  p.bus.post(std::string(platform::vpnStatusDidChangeNotification), this);
  settle();
  announce(true);
  settle();
  for (const bool reengagedAtOnce : {false, true}) {
    SCOPED_TRACE(reengagedAtOnce ? "re-engaged at once" : "the tunnel's status after");
    const size_t before = center->delivered().size();
    // The off announcement is posted before the tunnel reports connecting. The notice still comes,
    // although the later status check sees the tunnel connecting.
    if (reengagedAtOnce) {
      announce(false);
      protection->connecting = true;
      p.bus.post(std::string(platform::vpnStatusDidChangeNotification), this);
    } else {
      protection->protectedNow = false;
      p.bus.post(std::string(platform::vpnStatusDidChangeNotification), this);
    }
    settle();
    const auto posted = delivered(before + 1);
    ASSERT_EQ(posted.size(), before + 1);
    EXPECT_EQ(posted.back().content.title, "Norvale protection stopped");
    // Restores protection on before the next round, so that round again starts from "seen on".
    protection->connecting = false;
    announce(true);
    settle();
  }
}

// Each "awaitingSetup" click replaces the certificate window with a new one and hides the old one.
// Any other identifier only activates the application. The completion handler runs once per call,
// three in all.
TEST_F(AppDelegateTest, AClickOnTheSetupReminderOpensAFreshCertificateWindow) {
  auto delegate = launch();
  int completions = 0;
  delegate->userNotificationCenterDidReceive("awaitingSetup", [&] { ++completions; });
  settle();
  // The window belongs to the controller that launchMenuBar created, so this reads through the
  // delegate's menu bar.
  const std::shared_ptr<ui::Window> first = delegate->menuBar->certStatus->window;
  ASSERT_TRUE(first);
  delegate->userNotificationCenterDidReceive("awaitingSetup", [&] { ++completions; });
  settle();
  const std::shared_ptr<ui::Window> second = delegate->menuBar->certStatus->window;
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_FALSE(first->isVisible());
  EXPECT_TRUE(second->isVisible());
  EXPECT_EQ(second->title, "Certificate Status");
  // The new window is 420 by 300 and centred.
  EXPECT_EQ(second->contentSize, (ui::Size{420, 300}));
  EXPECT_TRUE(second->isCentered());
  // Any other notification only brings the application forward; the completion runs for each.
  delegate->userNotificationCenterDidReceive("other", [&] { ++completions; });
  settle();
  EXPECT_EQ(delegate->menuBar->certStatus->window, second);
  EXPECT_EQ(completions, 3);
  // At least three forced activations, one for each notification received.
  EXPECT_GE(desktop.forcedActivations(), 3);
}

TEST_F(AppDelegateTest, TheIdentityRejectionReachesTheExtensionOnTheMainLoop) {
  launch();
  journal.clear();
  // Firing the hook calls nothing synchronously; the relay is queued on the main loop.
  hook->fire();
  EXPECT_TRUE(journal.empty());
  settle();
  EXPECT_EQ(journal, Journal{"relayIdentityRejection"});
}

// Onboarding comes first, and the trust prompt only after onboarding is answered. "Not Now" stores
// the decline, and the next launch shows nothing and logs why.
TEST_F(AppDelegateTest, OnboardingShowsOncePerInstallationAndTheTrustPromptUntilDeclined) {
  auto delegate = launch();
  EXPECT_EQ(titles(alerts->presented()), (std::vector<std::string>{"Norvale is protecting you"}));
  const ui::Alert& onboarding = alerts->oldestWaiting();
  EXPECT_EQ(onboarding.buttons, std::vector<std::string>{"Got it"});
  EXPECT_TRUE(onboarding.informativeText.starts_with("Norvale lives in your menu bar."));
  // The flag is written when the button is pressed, not when the alert is shown.
  EXPECT_FALSE(p.suite().flag("hasShownOnboarding"));  // nobody has seen it yet
  ASSERT_TRUE(alerts->press("Got it"));
  settle();
  EXPECT_TRUE(p.suite().flag("hasShownOnboarding"));
  ASSERT_EQ(alerts->waiting(), 1u);
  EXPECT_EQ(alerts->oldestWaiting().messageText, "Install the Norvale Security Certificate");
  EXPECT_EQ(alerts->oldestWaiting().buttons, (std::vector<std::string>{"Install Certificate", "Not Now"}));
  // It speaks of the machine the person uses, where nothing asks for a password for this trust.
  const std::string& trustText = alerts->oldestWaiting().informativeText;
  EXPECT_NE(trustText.find("trusted on this computer."), std::string::npos);
  EXPECT_NE(trustText.find("nothing will ask for a password"), std::string::npos);
  // The prompt text names neither "Mac" nor "macOS".
  EXPECT_EQ(trustText.find("Mac"), std::string::npos);
  EXPECT_EQ(trustText.find("macOS"), std::string::npos);
  ASSERT_TRUE(alerts->press("Not Now"));
  settle();
  // Only an explicit "Not Now" stores the decline that stops later prompts.
  EXPECT_TRUE(p.suite().flag("rootCATrustDeclined"));
  EXPECT_TRUE(contains("isTrustedLocally"));
  {
    const auto logged = lines();
    EXPECT_NE(std::find(logged.begin(), logged.end(), "info RootCA: User declined certificate trust install"),
              logged.end());
  }

  // The next launch: no alert, the "previously declined" line.
  alerts = std::make_shared<ui::ScriptedAlertPresenter>();
  delegate = launch();
  EXPECT_TRUE(alerts->presented().empty());
  const auto logged = lines();
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "info RootCA: trust install previously declined; not re-prompting (state still shows Setup "
                      "Needed)"),
            logged.end());
}

// An alert closed without a button (the headless presenter's answer) is nobody's choice: the
// next launch, with a person there, shows both again.
TEST_F(AppDelegateTest, LaunchAlertsClosedWithoutAnAnswerRecordNothingAndComeAgain) {
  auto delegate = launch();
  // dismiss() closes the alert without a button. Neither choice may be recorded for it.
  ASSERT_TRUE(alerts->dismiss());
  settle();
  ASSERT_EQ(alerts->waiting(), 1u);
  EXPECT_EQ(alerts->oldestWaiting().messageText, "Install the Norvale Security Certificate");
  ASSERT_TRUE(alerts->dismiss());
  settle();
  // object() checks that the key is absent, not merely false.
  EXPECT_FALSE(p.suite().object("hasShownOnboarding"));
  EXPECT_FALSE(p.suite().object("rootCATrustDeclined"));
  EXPECT_FALSE(contains("install"));

  // Since nothing was recorded, the second launch repeats onboarding, and the trust prompt follows
  // once "Got it" is pressed.
  alerts = std::make_shared<ui::ScriptedAlertPresenter>();
  delegate = launch();
  EXPECT_EQ(titles(alerts->presented()), (std::vector<std::string>{"Norvale is protecting you"}));
  ASSERT_TRUE(alerts->press("Got it"));
  settle();
  EXPECT_EQ(titles(alerts->presented()), (std::vector<std::string>{"Norvale is protecting you",
                                                                    "Install the Norvale Security Certificate"}));
}

TEST_F(AppDelegateTest, AnAlreadyTrustedRootIsRecordedWithoutAnyAlert) {
  // With onboarding already seen and the root trusted, the launch presents nothing and records
  // rootCAInstalled.
  p.suite().set("hasShownOnboarding", true);
  rootTrust->trusted = true;
  launch();
  EXPECT_TRUE(alerts->presented().empty());
  EXPECT_TRUE(p.suite().flag("rootCAInstalled"));
}

// Each round resets the state it relies on. With works=false, install() returns true but trust
// never follows, so the delegate relays no trust, shows the "Certificate Not Installed" warning
// and leaves rootCATrustDeclined unset.
TEST_F(AppDelegateTest, InstallingFromThePromptRelaysTheTrustOrExplainsTheFailure) {
  for (const bool works : {true, false}) {
    SCOPED_TRACE(works ? "installed" : "refused");
    journal.clear();
    p.suite().set("hasShownOnboarding", true);
    rootTrust->trusted = false;
    rootTrust->installTrusts = works;
    alerts = std::make_shared<ui::ScriptedAlertPresenter>();
    auto delegate = launch();
    ASSERT_TRUE(alerts->press("Install Certificate"));
    settle();
    EXPECT_TRUE(contains("install"));
    EXPECT_EQ(contains("relayWarningCaTrust true"), works);
    if (works) {
      EXPECT_EQ(alerts->waiting(), 0u);
      // On success the last log line is the provisioning message and no alert is left.
      EXPECT_EQ(lines().back(), "info RootCA: Certificate trust provisioned at launch");
    } else {
      ASSERT_EQ(alerts->waiting(), 1u);
      EXPECT_EQ(alerts->oldestWaiting().messageText, "Certificate Not Installed");
      EXPECT_EQ(alerts->oldestWaiting().style, ui::AlertStyle::warning);
      EXPECT_FALSE(p.suite().flag("rootCATrustDeclined"));  // the prompt comes again next launch
      // Answers the warning so that no alert stays waiting when the next round starts.
      alerts->press("OK");
      settle();
    }
  }
}

TEST_F(AppDelegateTest, WithoutTheSuiteOnboardingShowsEveryLaunchAndNoDropNoticeComes) {
  // The suite cannot be read or written. The onboarding flag is never kept, so every launch shows
  // onboarding again.
  p.preferences.set_unavailable(V2Constants::appGroupIdentifier, true);
  for (int launchNumber = 0; launchNumber < 2; ++launchNumber) {
    alerts = std::make_shared<ui::ScriptedAlertPresenter>();
    auto delegate = launch();
    ASSERT_FALSE(alerts->presented().empty());
    EXPECT_EQ(alerts->presented().front().messageText, "Norvale is protecting you");
    delegate->lastKnownProtected = true;
    // Protection was last seen on and protectedNow is false, yet without the suite no notice may
    // result.
    delegate->checkProtectionDrop();
  }
  // One settle after both launches, before checking that nothing was delivered.
  settle();
  EXPECT_TRUE(center->delivered().empty());
}

// ---- the complete uninstall

class UninstallTest : public AppDelegateTest {
 protected:
  // The launch is left with no pending alert because onboarding was seen and the root is trusted.
  // The journal is then cleared, so only uninstall calls remain. Seeded next: the intent, a
  // standard-domain version, a support log file and two WireGuard keychain items.
  void SetUp() override {
    AppDelegateTest::SetUp();
    p.suite().set("hasShownOnboarding", true);
    rootTrust->trusted = true;
    delegate = launch();
    journal.clear();
    // What the uninstall removes.
    p.suite().set(V2Constants::protectionIntentKey, true);
    p.preferences.open(V2Constants::appBundleId).set("lastAppVersion", "2.1.0");
    fs::create_directories(p.env.application_support / "Norvale");
    std::ofstream(p.env.application_support / "Norvale/support-log.jsonl") << "{}\n";
    // Two items under the same service with different accounts. wireGuardItems() counts both.
    for (auto tag : {V2Constants::Keychain::wgPrivateKeyTag, V2Constants::Keychain::wgPublicKeyTag}) {
      platform::ItemAttributes item;
      item.item_class = platform::ItemClass::generic_password;
      item.use_data_protection_keychain = true;
      item.service = std::string(V2Constants::Keychain::wgService);
      item.account = std::string(tag);
      item.value_data = platform::Bytes{1, 2, 3};
      ASSERT_EQ(keystore->add(item), platform::sec_status::success);
    }
  }

  // Counts every generic-password item of the WireGuard service. A lookup with any status other
  // than success counts as zero, so an emptied keystore reads 0.
  size_t wireGuardItems() {
    platform::ItemAttributes query;
    query.item_class = platform::ItemClass::generic_password;
    query.use_data_protection_keychain = true;
    query.service = std::string(V2Constants::Keychain::wgService);
    query.match_limit = platform::MatchLimit::all;
    query.return_attributes = true;
    const auto found = keystore->copy_matching(query);
    return found.status == platform::sec_status::success ? found.items.size() : 0;
  }
  void expectNothingRemoved() {
    EXPECT_TRUE(p.suite().flag(V2Constants::protectionIntentKey));
    EXPECT_TRUE(fs::exists(p.env.application_support / "Norvale/support-log.jsonl"));
    EXPECT_EQ(wireGuardItems(), 2u);
    // The streamed first entry is evaluated only when the check fails, and then the journal is not
    // empty.
    EXPECT_TRUE(journal.empty()) << journal.front();
    EXPECT_FALSE(desktop.terminated());
  }
  // Button 0 is "Uninstall Completely" and button 1 is "Cancel". Both settles are needed: the
  // first shows the question, the second runs whatever the answer starts.
  void confirm(ui::AlertResponse answer) {
    delegate->confirmCompleteUninstall();
    settle();
    ASSERT_EQ(alerts->waiting(), 1u);
    const ui::Alert& question = alerts->oldestWaiting();
    EXPECT_EQ(question.messageText, "Completely Uninstall Norvale");
    EXPECT_EQ(question.informativeText,
              "This removes the Norvale system extension, VPN configuration, certificates and all local data. This "
              "cannot be undone.");
    EXPECT_EQ(question.buttons, (std::vector<std::string>{"Uninstall Completely", "Cancel"}));
    EXPECT_EQ(question.style, ui::AlertStyle::warning);
    alerts->answer(answer);
    settle();
  }
  std::shared_ptr<AppDelegate> delegate;
};

TEST_F(UninstallTest, CancellingOrClosingTheQuestionChangesNothing) {
  const size_t logged = p.log.count();
  // Cancel and closing the window each leave everything in place, write no log line and submit no
  // extension deactivation.
  for (const auto& answer : {ui::AlertResponse::pressed(1), ui::AlertResponse::dismissed()}) {
    confirm(answer);
    expectNothingRemoved();
  }
  EXPECT_EQ(p.log.count(), logged);
  EXPECT_TRUE(extensionService->submitted().empty());
}

TEST_F(UninstallTest, AnExtensionTheSystemKeepsStopsTheUninstallBeforeAnythingIsRemoved) {
  // The system declines the deactivation, so the uninstall has to stop before it removes anything.
  extensionService->scriptDeactivation(
      {platform::ScriptedSystemExtensionService::Callback::fail({"OSSystemExtensionErrorDomain", 1, "declined"})});
  confirm(ui::AlertResponse::pressed(0));
  // The refusal arrives asynchronously, so the test waits on the loop for the alert.
  ASSERT_TRUE(p.loop.run_until([&] { return alerts->waiting() == 1; }, 5s));
  EXPECT_EQ(alerts->oldestWaiting().messageText, "Uninstall Didn't Finish");
  EXPECT_TRUE(alerts->oldestWaiting().informativeText.starts_with(
      "macOS did not confirm removal of the Norvale network extension, so nothing was uninstalled"));
  const auto logged = lines();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "info Uninstall: Uninstall requested"), logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "info Uninstall: system extension deactivated=false"),
            logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "warning Uninstall: aborting: the system extension is still installed, so nothing was removed"),
            logged.end());
  // The protection controller learnt that the uninstall began, and that it gave up.
  EXPECT_EQ(journal, (Journal{"beginRemoval", "endRemoval"}));
  journal.clear();
  expectNothingRemoved();
}

TEST_F(UninstallTest, AConfirmedUninstallRemovesEverythingInOrderAndQuitsEvenWithoutScriptOrFolder) {
  // The support log writes its batches into that folder on its own queue: let it finish first.
  p.log.flush();
  // No folder, and with no script in the resources the uninstall must still go through to the end
  // and quit.
  fs::remove_all(p.env.application_support / "Norvale");
  extensionService->scriptDeactivation(
      {platform::ScriptedSystemExtensionService::Callback::finish(platform::SystemExtensionResult::completed)});
  confirm(ui::AlertResponse::pressed(0));
  ASSERT_TRUE(p.loop.run_until([&] { return desktop.terminated(); }, 5s));
  // The expected order: begin, report without feedback, remove configurations, purge identity,
  // unregister the login item, remove the root trust.
  EXPECT_EQ(journal, (Journal{"beginRemoval", "sendUninstall", "removeAllConfigurations", "purgeForUninstall",
                              "loginItem.unregister", "removeRootTrust"}));
  EXPECT_EQ(wireGuardItems(), 0u);
  EXPECT_FALSE(p.suite().object(V2Constants::protectionIntentKey));
  EXPECT_FALSE(p.preferences.open(V2Constants::appBundleId).object("lastAppVersion"));
  // The flag set by the launch's login-item registration goes too.
  EXPECT_FALSE(p.suite().object("loginItemRegistrationAttempted"));
  const auto logged = lines();
  EXPECT_NE(std::find(logged.begin(), logged.end(), "info Uninstall: system extension deactivated=true"),
            logged.end());
  // The missing script is only a warning; the application still quits.
  EXPECT_NE(std::find(logged.begin(), logged.end(), "warning Uninstall: uninstall.sh not bundled"), logged.end());
  EXPECT_EQ(alerts->waiting(), 0u);
  // That warning came after the folder went; the log's last flush does not bring it back.
  p.log.flush();
  EXPECT_FALSE(fs::exists(p.env.application_support / "Norvale"));
}

// The build's clean-up script removes the product's own folders outside the home folder (under
// the test's system root) and nothing beside them; after the support log's last flush every
// folder the uninstall removed is still gone.
TEST_F(UninstallTest, TheBuildsCleanupScriptRemovesTheSystemFoldersAndNothingRemovedComesBack) {
  fs::create_directories(p.env.resources);
  // The build's own script, whose path the build defines as NORVALE_UNINSTALL_SCRIPT.
  fs::copy_file(NORVALE_UNINSTALL_SCRIPT, p.env.resources / "uninstall.sh");
  const std::vector<fs::path> removed = {p.env.system_path("/var/lib/norvale/Keychains/System/key"),
                                         p.env.system_path("/var/lib/norvale/TrustSettings/admin/trust"),
                                         p.env.system_path("/root/.local/share/NorvaleV2/v2core/stamps")};
  // Siblings whose names only extend the product's folder names. The script must leave them alone.
  const std::vector<fs::path> kept = {p.env.system_path("/var/lib/norvale-other/keep"),
                                      p.env.system_path("/root/.local/share/Other/keep")};
  for (const fs::path& file : removed) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  for (const fs::path& file : kept) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  // Without a helper, the command is /bin/sh with the script followed by the two system folders as
  // separate arguments.
  EXPECT_EQ(uninstaller->cleanupCommand(p.env.resources / "uninstall.sh"),
            (std::vector<std::string>{"/bin/sh", (p.env.resources / "uninstall.sh").string(),
                                      p.env.system_path("/var/lib/norvale").string(),
                                      p.env.system_path("/root/.local/share/NorvaleV2").string()}));
  // The uninstall's log as a short run has it: its first line written whole, the rest pending (no
  // file handle open), in the folder the uninstall removes. On a clock of its own that stands
  // still, so that no batch falls due on time.
  p.log.flush();
  fs::remove_all(p.env.application_support / "Norvale");
  // A still clock, so only explicit flushes write batches. syncing the I/O queue after the first
  // line makes sure that line is on disk before the uninstall starts.
  support::SupportLogBuffer log(p.env.application_support / "Norvale", std::make_shared<platform::VirtualClocks>(),
                                p.systemLog);
  log.info("Instance", "started");
  log.ioQueue().sync([] {});
  // An uninstaller that writes to this log instead of the platform's.
  auto own = protection::Uninstaller::create(protection::UninstallParts{
      .env = p.env, .systemExtensions = systemExtensions, .protection = protection, .identity = identity,
      .keystore = keystore, .preferences = p.preferences, .loginItem = loginItem, .rootTrust = rootTrust,
      .telemetry = telemetry, .processes = processes, .elevationHelper = {}, .log = log});
  extensionService->scriptDeactivation(
      {platform::ScriptedSystemExtensionService::Callback::finish(platform::SystemExtensionResult::completed)});
  std::optional<protection::UninstallOutcome> outcome;
  // No feedback. The coroutine stores the outcome, which the loop waits for.
  platform::spawn([&]() -> platform::Task<void> { outcome = co_await own->performUninstall(std::nullopt); });
  ASSERT_TRUE(p.loop.run_until([&] { return outcome.has_value(); }, 30s));
  EXPECT_EQ(*outcome, protection::UninstallOutcome::finished);
  log.warn("Instance", "a line after the uninstall");
  // A flush after the uninstall, like the program's last one, must not recreate the support
  // folder.
  log.flush();  // the program's last
  EXPECT_FALSE(fs::exists(p.env.application_support / "Norvale"));
  for (const fs::path& folder : protection::Uninstaller::systemFolders(p.env)) EXPECT_FALSE(fs::exists(folder)) << folder;
  for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  std::vector<std::string> logged;
  for (const auto& e : log.snapshot(100)) logged.push_back(e.level + " " + e.component + ": " + e.message);
  EXPECT_EQ(logged.back(), "warning Instance: a line after the uninstall");
  // No "privileged cleanup" line means the script finished without complaint.
  EXPECT_EQ(std::find_if(logged.begin(), logged.end(),
                         [](const std::string& line) { return line.find("privileged cleanup") != std::string::npos; }),
            logged.end());

  // Any folder but the product's own stops the script before it removes anything.
  const fs::path ours = p.env.system_path("/var/lib/norvale");
  fs::create_directories(ours);
  // A relative path, the parent folder, a name with an extra suffix, paths that use ".." or ".",
  // and "/". Each must make the script exit 64 with the product folder still in place.
  for (const std::string& refused : {std::string("relative/var/lib/norvale"), p.env.system_path("/var/lib").string(),
                                     p.env.system_path("/var/lib/norvale-other").string(),
                                     p.env.system_path("/x/../var/lib/norvale").string(),
                                     p.env.system_path("/etc/./var/lib/norvale").string(), std::string("/")}) {
    SCOPED_TRACE(refused);
    const platform::ProcessResult ran = processes->run(
        {.argv = {"/bin/sh", (p.env.resources / "uninstall.sh").string(), ours.string(), refused}, .deadline = 60s});
    EXPECT_EQ(ran.exit_status, 64) << ran.err;
    EXPECT_TRUE(fs::exists(ours));
  }
  for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
}

// Without root and without the helper that would ask for it (a fresh Debian has no pkexec), the
// system folders stay: the person is told which, why and how to remove them, in an alert before
// the application quits (the headless one writes it to standard error). As root the script runs
// directly, with no helper, and nothing is left to tell.
TEST_F(UninstallTest, SystemFoldersTheCleanupCannotRemoveAreToldBeforeQuittingAndRootNeedsNoHelper) {
  fs::create_directories(p.env.resources);
  fs::copy_file(NORVALE_UNINSTALL_SCRIPT, p.env.resources / "uninstall.sh");
  // A helper path that does not exist, standing for a system without pkexec.
  const fs::path missingHelper = p.dir / "no-such-dir" / "pkexec";
  for (const bool administrator : {false, true}) {
    SCOPED_TRACE(administrator ? "root" : "not root");
    const fs::path systemKeychain = p.env.system_path("/var/lib/norvale/Keychains/System");
    // Recreated every round, since the root round is expected to remove it.
    fs::create_directories(systemKeychain);
    std::ofstream(systemKeychain / ".lock");
    // A new uninstaller for each round. makeDelegate reads this member, so the new delegate uses
    // it.
    uninstaller = protection::Uninstaller::create(protection::UninstallParts{
        .env = p.env, .systemExtensions = systemExtensions, .protection = protection, .identity = identity,
        .keystore = keystore, .preferences = p.preferences, .loginItem = loginItem, .rootTrust = rootTrust,
        .telemetry = telemetry, .processes = processes, .elevationHelper = {missingHelper.string()}, .log = p.log,
        .administrator = administrator});
    // As root the script runs through /bin/sh directly. Otherwise the helper leads the command.
    EXPECT_EQ(uninstaller->cleanupCommand(p.env.resources / "uninstall.sh").front(),
              administrator ? "/bin/sh" : missingHelper.string());
    delegate = makeDelegate();
    extensionService->scriptDeactivation(
        {platform::ScriptedSystemExtensionService::Callback::finish(platform::SystemExtensionResult::completed)});
    confirm(ui::AlertResponse::pressed(0));
    // As root, the folders go and no alert remains. The terminate flag is still set from the first
    // round, so the test waits on the folder instead.
    if (administrator) {
      // (The application quit once already, after the first round.)
      ASSERT_TRUE(p.loop.run_until([&] { return !fs::exists(p.env.system_path("/var/lib/norvale")); }, 30s));
      settle();
      EXPECT_EQ(alerts->waiting(), 0u);
      continue;
    }
    // Without root the alert comes before the quit, and the application quits only once it is
    // closed.
    ASSERT_TRUE(p.loop.run_until([&] { return alerts->waiting() == 1; }, 30s));
    const ui::Alert& told = alerts->oldestWaiting();
    EXPECT_EQ(told.messageText, "Some of Norvale Is Still on This Computer");
    EXPECT_EQ(told.style, ui::AlertStyle::warning);
    EXPECT_EQ(told.buttons, std::vector<std::string>{"OK"});
    const std::string folder = p.env.system_path("/var/lib/norvale").string();
    EXPECT_EQ(told.informativeText,
              "Norvale was removed from your account, but its system folders could not be removed (pkexec is not "
              "installed and Norvale does not run as root). These stay on this computer:\n\n" +
                  folder + "\n\nTo remove them, run as root:\n\nrm -rf -- " + folder);
    EXPECT_FALSE(desktop.terminated());
    alerts->dismiss();
    ASSERT_TRUE(p.loop.run_until([&] { return desktop.terminated(); }, 5s));
    // The lock file the cleanup could not reach is still there.
    EXPECT_TRUE(fs::exists(systemKeychain / ".lock"));
    EXPECT_EQ(lines().back(),
              "warning Uninstall: privileged cleanup: pkexec is not installed and Norvale does not run as root");
  }
}

TEST_F(UninstallTest, TheCleanupScriptRunsAsOneArgumentFromTheResourcesAndNothingOutsideTheRootIsTouched) {
  // A resource folder whose path a shell would split or expand, and a file beside the test's root.
  testing::TempDir outside;
  std::ofstream(outside / "keep") << "x";
  const fs::path marker = p.dir / "script-ran";
  // Changed after SetUp, so only uninstallers built from p.env from here on see this path.
  p.env.resources = p.dir / "it's a \"bundle\" $(touch pwned) `x`";
  fs::create_directories(p.env.resources);
  std::ofstream(p.env.resources / "uninstall.sh") << "printf '%s\\n' \"$0\" > '" << marker.string() << "'\nexit 3\n";
  fs::create_directories(p.env.application_support / "Norvale/nested");
  auto own = protection::Uninstaller::create(protection::UninstallParts{
      .env = p.env, .systemExtensions = systemExtensions, .protection = protection, .identity = identity,
      .keystore = keystore, .preferences = p.preferences, .loginItem = loginItem, .rootTrust = rootTrust,
      .telemetry = telemetry, .processes = processes, .elevationHelper = {}, .log = p.log});
  EXPECT_EQ(own->cleanupCommand(p.env.resources / "uninstall.sh"),
            (std::vector<std::string>{"/bin/sh", (p.env.resources / "uninstall.sh").string(),
                                      p.env.system_path("/var/lib/norvale").string(),
                                      p.env.system_path("/root/.local/share/NorvaleV2").string()}));
  extensionService->scriptDeactivation(
      {platform::ScriptedSystemExtensionService::Callback::finish(platform::SystemExtensionResult::completed)});
  std::optional<protection::UninstallOutcome> outcome;
  platform::spawn([&]() -> platform::Task<void> { outcome = co_await own->performUninstall("too slow"); });
  ASSERT_TRUE(p.loop.run_until([&] { return outcome.has_value(); }, 30s));
  // A failing script still ends in a finished uninstall.
  EXPECT_EQ(*outcome, protection::UninstallOutcome::finished);
  std::ifstream ran(marker);
  std::string argument;
  std::getline(ran, argument);
  // $0 equals the script path exactly, so the path reached the shell as one argument without
  // expansion.
  EXPECT_EQ(argument, (p.env.resources / "uninstall.sh").string());
  // No file from the command substitution exists, so the path was never evaluated by a shell.
  EXPECT_FALSE(fs::exists(p.dir / "pwned"));
  EXPECT_FALSE(fs::exists(p.env.resources / "pwned"));
  EXPECT_EQ(lines().back(), "warning Uninstall: privileged cleanup: the script exited with status 3");
  // The support folder, nested contents included, is removed even though the script failed.
  EXPECT_FALSE(fs::exists(p.env.application_support / "Norvale/nested"));
  EXPECT_TRUE(fs::exists(p.env.resources / "uninstall.sh"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  ASSERT_GE(journal.size(), 2u);
  // Entry 0 is beginRemoval, and the next one carries the feedback text given to performUninstall.
  EXPECT_EQ(journal[1], "sendUninstall too slow");
}

}  // namespace
}  // namespace norvale::app
