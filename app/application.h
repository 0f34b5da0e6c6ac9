// The application's long-lived objects on the production platform, until the launch sequence
// wires the whole application: the preference store, the in-process and cross-process
// notifications, the stand-ins of the system frameworks, the notification manager, the
// system-extension manager, the headless alert presenter (alerts are written to standard error
// and answered "dismissed") and the protection controller. Built and destroyed on the main loop.
//
// Without a tunnel host program the scripted TunnelSystem stands in. With
// `simulateTunnel` it plays a machine with the application's configuration stored and its
// tunnel stopped, on which the system extension activates at once; the launch then starts
// protection as the user intends it ("v2.protectionIntent", on unless stored off): activation,
// the configuration loaded, its automatic-connect rule armed and saved, the tunnel started (up
// 1 s later). The extension reports "initializing" and, 1 s after the tunnel is up,
// "protectedDoH", announcing each change across processes. Without it the system holds no
// configuration, no extension answers, nothing is started at launch, and protection shows as off.
// With `tunnelHost` (the tunnel host program) the Linux tunnel system runs the real thing: its
// configurations live in the application-support folder "Norvale/tunnel", the host program is
// the extension (present, so activation succeeds at once), and launch starts protection as the
// user intends it; with `steerResolver` the host also steers the system's resolver to the tunnel.
//
// Given a desktop (the desktop front end's), the application also launches the menu bar on it,
// as the application delegate does, with the front end's alert presenter, notification center
// and URL opener. The menu bar's neighbours that are not built yet (the client certificates,
// the VPN, updates, support requests, the conflict scan, the uninstall) are recording stand-ins
// that do nothing, and the root certificate reads as not trusted, its installation failing.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/cross_process_notifier.h"
#include "menubar/menu_bar.h"
#include "platform/environment.h"
#include "platform/observation.h"
#include "platform/preferences.h"
#include "platform/scripted_tunnel_system.h"
#include "platform/system_extensions.h"
#include "platform/url_opener.h"
#include "platform/user_notifications.h"
#include "protection/notification_manager.h"
#include "protection/protection_manager.h"
#include "protection/system_extension_manager.h"
#include "support/support_log.h"
#include "ui/alert.h"
#include "ui/desktop.h"

namespace norvale::app {

struct ApplicationOptions {
  bool simulateTunnel = false;
  std::optional<std::filesystem::path> tunnelHost{};
  // The tunnel host asks systemd-resolved to send every name to the tunnel while it runs.
  bool steerResolver = false;
  // The desktop to launch the menu bar on; none: no menu bar.
  ui::Desktop* desktop = nullptr;
  // Who shows alerts, notifications and web pages; each one left out: alerts are written to
  // standard error and answered "dismissed", notifications kept by the scripted center, and no
  // URL opens.
  std::shared_ptr<ui::AlertPresenter> alerts{};
  std::shared_ptr<platform::UserNotificationCenter> notificationCenter{};
  std::shared_ptr<platform::UrlOpener> urls{};
};

class Application {
 public:
  Application(const platform::AppEnvironment& env, support::SupportLogBuffer& log, ApplicationOptions options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  protection::ProtectionManager& protection() { return *protection_; }
  // Launched only with a desktop.
  const std::optional<menubar::MenuBar>& menuBar() const { return menuBar_; }

  // Where the application and the tunnel host meet for cross-process notifications.
  static std::filesystem::path notificationFolder(const platform::AppEnvironment& env);
  // The Linux tunnel system's state folder (owner-only).
  static std::filesystem::path tunnelStateFolder(const platform::AppEnvironment& env);
  // Stores the configuration an earlier run left behind, its tunnel stopped.
  static void simulateStoredTunnel(platform::ScriptedTunnelSystem& tunnels);

 private:
  void launchMenuBar(const platform::AppEnvironment& env, support::SupportLogBuffer& log, ui::Desktop& desktop);

  platform::FilePreferencesStore preferences_;
  platform::NotificationBus bus_;
  platform::FolderNotifier crossProcess_;
  std::shared_ptr<platform::TunnelSystem> tunnels_;
  std::shared_ptr<platform::UserNotificationCenter> notificationCenter_;
  std::shared_ptr<platform::ScriptedSystemExtensionService> systemExtensions_;
  std::shared_ptr<protection::NotificationManager> notifications_;
  std::shared_ptr<protection::SystemExtensionManager> systemExtensionManager_;
  std::shared_ptr<ui::AlertPresenter> alerts_;
  std::shared_ptr<platform::UrlOpener> urls_;
  std::shared_ptr<protection::ProtectionManager> protection_;
  std::optional<menubar::MenuBar> menuBar_;
};

}  // namespace norvale::app
