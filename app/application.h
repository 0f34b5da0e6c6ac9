// The application's long-lived objects on the production platform, built and destroyed on the
// main loop: the preference store, the in-process and cross-process notifications, the
// system frameworks (the tunnel system, notifications, system extensions), the notification
// manager, the system-extension manager, the keystore and trust settings in the user's folders,
// the client-certificate session and manager, the root-certificate trust, the core's policy
// bridge, the update manager, the telemetry manager, the protection controller, the
// start-at-login policy, the conflicting-application detector, the uninstaller, the support
// report sender, the desktop the menu bar shows on, and the application delegate. launch() runs
// the delegate's launch sequence, which launches the menu bar on the desktop.
//
// Alerts, notifications and web pages go where the program says: the desktop front end's
// presenter, tray and browser, or, each one left out, alerts written to standard error and
// answered "dismissed" (so nothing is installed, uninstalled or uploaded without a person),
// notifications kept by the scripted center, and no URL opened. Without a desktop the
// application keeps one of its own (the headless program prints it).
//
// The tunnel: with `tunnelHost` (the tunnel host program) the Linux tunnel system runs the real
// thing: its configurations live in the application-support folder "Norvale/tunnel", the host
// program is the extension (activation succeeds at once when the program is there; removal
// stops the host and removes its configurations), and with `steerResolver` the host also steers
// the system's resolver to the tunnel. Why the host could not start, ended unasked or does not
// answer goes to the support log (error, "Tunnel"), once per episode; so does, once per start of
// the host, why it could not steer the resolver (the machine is then not protected). Otherwise the scripted tunnel system
// stands in. With `simulateTunnel` it plays a machine with the application's configuration
// stored and its tunnel stopped, on which the system extension activates at once: the launch
// then starts protection as the user intends it ("v2.protectionIntent", on unless stored off),
// the tunnel comes up 1 s later, and the extension reports "initializing" and, 1 s after that,
// "protectedDoH", announcing each change across processes, and whose extension is removed at
// once when asked. Without either the system holds no configuration, no extension answers an
// activation, protection shows as off, and a removal finds no extension installed.
//
// The VPN: its API client over the client-certificate session, the WireGuard keys in the
// keystore, the session coordinator stepping the core's session machine, the post-connect check
// over the system's resolver, and the connect road on the protection controller; the menu lists
// the API's regions (cached, else the built-in list), connects through the road and shows the
// progress window, and the launch reconnects a VPN the user left on.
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
#include "platform/url_opener.h"
#include "platform/user_notifications.h"
#include "platform/workspace.h"
#include "protection/conflicting_app_detector.h"
#include "protection/login_item.h"
#include "protection/notification_manager.h"
#include "protection/protection_manager.h"
#include "protection/system_extension_manager.h"
#include "protection/uninstall.h"
#include "support/diagnostics_collector.h"
#include "support/support_log.h"
#include "support/telemetry_manager.h"
#include "support/tls_interception_advisory.h"
#include "support/update_manager.h"
#include "ui/alert.h"
#include "ui/desktop.h"
#include "v2_constants.h"
#include "vpn/post_connect_check.h"
#include "vpn/vpn_api_client.h"
#include "vpn/vpn_connect_road.h"
#include "vpn/vpn_session_coordinator.h"
#include "vpn/wireguard_keys.h"

namespace norvale::app {

struct ApplicationOptions {
  bool simulateTunnel = false;
  std::optional<std::filesystem::path> tunnelHost{};
  // The tunnel host asks systemd-resolved to send every name to the tunnel while it runs.
  bool steerResolver = false;
  // The folder every folder of `env` lies under (norvale-app --state); the tunnel host is told,
  // so that it keeps and reads what the application does (the keychain among them) there too.
  std::optional<std::filesystem::path> stateRoot{};
  DeploymentSettings deployment{};
  // Fixed addresses for the API host (a person's or a test's own server).
  std::vector<platform::ConnectTo> connectTo{};
  // The desktop the menu bar shows on; none: one of the application's own.
  ui::Desktop* desktop = nullptr;
  // Who shows alerts, notifications and web pages; each one left out: alerts are written to
  // standard error and answered "dismissed", notifications kept by the scripted center, and no
  // URL opens.
  std::shared_ptr<ui::AlertPresenter> alerts{};
  std::shared_ptr<platform::UserNotificationCenter> notificationCenter{};
  std::shared_ptr<platform::UrlOpener> urls{};
  // The program started at login; none: this process's program file.
  std::optional<std::filesystem::path> program{};
  // The options start at login gives it: those that define this run.
  std::vector<std::string> programArguments{};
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
  ui::Desktop& desktop() { return *desktop_; }
  AppDelegate& delegate() { return *delegate_; }
  platform::PreferencesStore& preferences() { return preferences_; }
  platform::NotificationBus& bus() { return bus_; }
  support::TelemetryManager& telemetry() { return *telemetry_; }

  // Where the application and the tunnel host meet for cross-process notifications.
  static std::filesystem::path notificationFolder(const platform::AppEnvironment& env);
  // The Linux tunnel system's state folder (owner-only).
  static std::filesystem::path tunnelStateFolder(const platform::AppEnvironment& env);
  // Stores the configuration an earlier run left behind, its tunnel stopped.
  static void simulateStoredTunnel(platform::ScriptedTunnelSystem& tunnels);

 private:
  platform::FilePreferencesStore preferences_;
  platform::NotificationBus bus_;
  platform::FolderNotifier crossProcess_;
  std::unique_ptr<ui::Desktop> ownDesktop_;
  ui::Desktop* desktop_ = nullptr;
  platform::ProcWorkspace workspace_;
  std::shared_ptr<platform::PollingApplicationWatch> applicationWatch_;
  std::shared_ptr<platform::TunnelSystem> tunnels_;
  std::shared_ptr<platform::UserNotificationCenter> notificationCenter_;
  std::shared_ptr<platform::UrlOpener> urls_;
  std::shared_ptr<platform::SystemExtensionService> systemExtensions_;
  std::shared_ptr<platform::Keystore> keystore_;
  std::shared_ptr<platform::TrustSettings> trustSettings_;
  std::shared_ptr<platform::PosixProcessRunner> processes_;
  std::unique_ptr<support::TlsInterceptionAdvisory> advisory_;
  std::shared_ptr<identity::MtlsSession> mtls_;
  std::shared_ptr<identity::IdentityRejectionHook> rejectionHook_;
  std::shared_ptr<identity::ClientCertManager> certificates_;
  std::shared_ptr<identity::RootCATrust> rootTrust_;
  std::shared_ptr<CorePolicy> corePolicy_;
  std::shared_ptr<ui::AlertPresenter> alerts_;
  std::shared_ptr<support::UpdateManager> updates_;
  std::shared_ptr<support::TelemetryManager> telemetry_;
  std::shared_ptr<protection::NotificationManager> notifications_;
  std::shared_ptr<protection::SystemExtensionManager> systemExtensionManager_;
  std::shared_ptr<protection::ProtectionManager> protection_;
  std::shared_ptr<vpn::VpnApiClient> vpnApi_;
  std::shared_ptr<vpn::WireGuardKeyManager> vpnKeys_;
  std::shared_ptr<vpn::SharedVpnSessionCoordinator> vpnSession_;
  std::shared_ptr<vpn::PostConnectSentinel> sentinel_;
  std::shared_ptr<vpn::VpnConnectRoad> vpnRoad_;
  std::shared_ptr<platform::LoginItemService> loginItemService_;
  std::shared_ptr<protection::LoginItemPolicy> loginItem_;
  std::shared_ptr<protection::ConflictingAppDetector> conflicts_;
  std::shared_ptr<protection::Uninstaller> uninstaller_;
  // Where a support report's tools run; it reads the members above.
  std::shared_ptr<platform::SerialQueue> reportQueue_;
  std::shared_ptr<AppDelegate> delegate_;
};

}  // namespace norvale::app
