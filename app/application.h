// The application's long-lived objects on the production platform, built and destroyed on the
// main loop: the preference store, the in-process and cross-process notifications, the
// stand-ins of the system frameworks, the notification manager, the system-extension manager,
// the keystore and trust settings in the user's folders, the client-certificate session and
// manager, the root-certificate trust, the core's policy bridge, the update manager, the
// protection controller, the start-at-login policy, the conflicting-application detector, the
// uninstaller, the desktop the menu bar shows on, and the application delegate. launch() runs
// the delegate's launch sequence.
//
// Alerts go to the presenter the program gives (the headless one answers "dismissed", so nothing
// is installed, uninstalled or uploaded without a person). Until the tunnel host provides the
// real TunnelSystem, the scripted one stands in. With `simulateTunnel` it plays a machine with the
// application's configuration stored and its tunnel stopped, on which the system extension
// activates at once; the launch then starts protection as the user intends it
// ("v2.protectionIntent", on unless stored off): activation, the configuration loaded, its
// automatic-connect rule armed and saved, the tunnel started (up 1 s later). The extension
// reports "initializing" and, 1 s after the tunnel is up, "protectedDoH", announcing each change
// across processes. Without it the system holds no configuration, no extension answers, nothing
// is started at launch, and protection shows as off. The VPN, the support request and the
// telemetry manager are not built yet: lifecycle_adapters.h and the menu bar's recording
// neighbours stand in for them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_delegate.h"
#include "core_policy.h"
#include "identity/client_cert_manager.h"
#include "identity/mtls_session.h"
#include "identity/root_ca_trust.h"
#include "platform/application_watch.h"
#include "platform/cross_process_notifier.h"
#include "platform/environment.h"
#include "platform/https_client.h"
#include "platform/keystore.h"
#include "platform/login_items.h"
#include "platform/observation.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "platform/scripted_tunnel_system.h"
#include "platform/system_extensions.h"
#include "platform/trust_settings.h"
#include "platform/user_notifications.h"
#include "platform/workspace.h"
#include "protection/conflicting_app_detector.h"
#include "protection/login_item.h"
#include "protection/notification_manager.h"
#include "protection/protection_manager.h"
#include "protection/system_extension_manager.h"
#include "protection/uninstall.h"
#include "support/support_log.h"
#include "support/tls_interception_advisory.h"
#include "support/update_manager.h"
#include "ui/alert.h"
#include "ui/desktop.h"
#include "v2_constants.h"

namespace norvale::app {

struct ApplicationOptions {
  bool simulateTunnel = false;
  DeploymentSettings deployment{};
  // Fixed addresses for the API host (a person's or a test's own server).
  std::vector<platform::ConnectTo> connectTo{};
  // Who answers alerts; none: the headless presenter, writing them to standard error.
  std::shared_ptr<ui::AlertPresenter> alerts{};
  // The program started at login; none: this process's program file.
  std::optional<std::filesystem::path> program{};
};

class Application {
 public:
  Application(const platform::AppEnvironment& env, support::SupportLogBuffer& log, ApplicationOptions options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The launch sequence; on the main loop, once.
  void launch();

  protection::ProtectionManager& protection() { return *protection_; }
  ui::Desktop& desktop() { return desktop_; }
  AppDelegate& delegate() { return *delegate_; }
  platform::PreferencesStore& preferences() { return preferences_; }
  platform::NotificationBus& bus() { return bus_; }

  // Where the application and the tunnel host meet for cross-process notifications.
  static std::filesystem::path notificationFolder(const platform::AppEnvironment& env);
  // Stores the configuration an earlier run left behind, its tunnel stopped.
  static void simulateStoredTunnel(platform::ScriptedTunnelSystem& tunnels);

 private:
  platform::FilePreferencesStore preferences_;
  platform::NotificationBus bus_;
  platform::FolderNotifier crossProcess_;
  ui::Desktop desktop_;
  platform::ProcWorkspace workspace_;
  std::shared_ptr<platform::PollingApplicationWatch> applicationWatch_;
  std::shared_ptr<platform::ScriptedTunnelSystem> tunnels_;
  std::shared_ptr<platform::ScriptedNotificationCenter> notificationCenter_;
  std::shared_ptr<platform::ScriptedSystemExtensionService> systemExtensions_;
  std::shared_ptr<platform::Keystore> keystore_;
  std::shared_ptr<platform::TrustSettings> trustSettings_;
  std::shared_ptr<platform::PosixProcessRunner> processes_;
  std::unique_ptr<support::TlsInterceptionAdvisory> advisory_;
  std::shared_ptr<identity::MtlsSession> mtls_;
  std::shared_ptr<identity::IdentityRejectionHook> rejectionHook_;
  std::shared_ptr<identity::ClientCertManager> certificates_;
  std::shared_ptr<identity::RootCATrust> rootTrust_;
  std::unique_ptr<CorePolicy> corePolicy_;
  std::shared_ptr<ui::AlertPresenter> alerts_;
  std::shared_ptr<support::UpdateManager> updates_;
  std::shared_ptr<protection::NotificationManager> notifications_;
  std::shared_ptr<protection::SystemExtensionManager> systemExtensionManager_;
  std::shared_ptr<protection::ProtectionManager> protection_;
  std::shared_ptr<protection::LoginItemPolicy> loginItem_;
  std::shared_ptr<protection::ConflictingAppDetector> conflicts_;
  std::shared_ptr<protection::Uninstaller> uninstaller_;
  std::shared_ptr<AppDelegate> delegate_;
};

}  // namespace norvale::app
