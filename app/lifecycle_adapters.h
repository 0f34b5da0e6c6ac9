// The launch sequence's neighbours (protection/lifecycle_neighbours.h) and the menu bar's
// (menubar/neighbours.h) over the real components the composition root builds, and the VPN's
// joints:
//   RoadVpnConnection      the menu's connect and disconnect and the launch's automatic connect,
//                          on the VPN connect road.
//   LatePostConnectCheck   the protection controller's post-connect check, which is built before
//                          the check it forwards to (the check needs the controller).
//   SystemNetworkPath      the VPN session's network-path monitor over the system's.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "identity/client_cert_manager.h"
#include "identity/mtls_session.h"
#include "identity/root_ca_trust.h"
#include "menubar/neighbours.h"
#include "protection/conflicting_app_detector.h"
#include "protection/lifecycle_neighbours.h"
#include "protection/protection_manager.h"
#include "platform/login_items.h"
#include "platform/path_monitor.h"
#include "support/diagnostics_collector.h"
#include "support/support_log.h"
#include "support/telemetry_manager.h"
#include "support/update_manager.h"
#include "v2_constants.h"
#include "vpn/vpn_connect_road.h"
#include "vpn/vpn_session_coordinator.h"

namespace norvale::app {

// The launch sequence's view of the protection controller. Each call forwards to the shared
// manager unchanged, so the adapter keeps no state of its own and keeps the manager alive for as
// long as the adapter is held.
class ProtectionLaunchAdapter final : public protection::LaunchProtection {
 public:
  explicit ProtectionLaunchAdapter(std::shared_ptr<protection::ProtectionManager> manager)
      : manager_(std::move(manager)) {}
  // isProtected and isConnecting are observable values read at call time with get(); lastDropAsked
  // is a plain member read directly.
  bool isProtected() override { return manager_->isProtected.get(); }
  bool isConnecting() override { return manager_->isConnecting.get(); }
  bool lastDropAsked() override { return manager_->lastDropAsked; }
  void startIfIntendedAtLaunch() override { manager_->startIfIntendedAtLaunch(); }
  void relayIdentityRejection() override { manager_->relayIdentityRejection(); }
  void relayWarningCaTrust(bool trusted) override { manager_->relayWarningCaTrust(trusted); }
  // Returns the manager's task instead of awaiting it here, so the caller decides when the removal
  // is awaited.
  platform::Task<void> removeAllConfigurations() override { return manager_->removeAllConfigurations(); }
  void beginRemoval() override { manager_->beginRemoval(); }
  void endRemoval() override { manager_->endRemoval(); }

 private:
  std::shared_ptr<protection::ProtectionManager> manager_;
};

// Client identity for the launch sequence over the certificate manager; enrollment is defined in
// the source file so that the manager can be kept alive across its await.
class ClientCertIdentity final : public protection::ClientIdentity {
 public:
  explicit ClientCertIdentity(std::shared_ptr<identity::ClientCertManager> manager) : manager_(std::move(manager)) {}
  platform::Task<void> ensureEnrolled() override;
  void purgeForUninstall() override { manager_->purgeForUninstall(); }

 private:
  std::shared_ptr<identity::ClientCertManager> manager_;
};

// One object serves three interfaces: the launch's local trust check, the warning about the CA's
// trust, and the menu's certificate trust. All three therefore act on the same RootCATrust and see
// the same install and removal outcomes.
class RootCATrustControl final : public protection::LocalRootTrust,
                                 public protection::WarningCaTrust,
                                 public menubar::RootCertificateTrust {
 public:
  explicit RootCATrustControl(std::shared_ptr<identity::RootCATrust> trust) : trust_(std::move(trust)) {}
  bool isTrustedLocally() override { return trust_->isTrustedLocally(); }
  bool install() override { return trust_->install(); }
  bool remove() override { return trust_->remove(); }

 private:
  std::shared_ptr<identity::RootCATrust> trust_;
};

// Serves both the launch's periodic checks and the menu's update queries over one update manager.
// latest() is out of line because it converts the manager's version info.
class UpdateManagerChecks final : public protection::PeriodicUpdates, public menubar::UpdateChecks {
 public:
  explicit UpdateManagerChecks(std::shared_ptr<support::UpdateManager> manager) : manager_(std::move(manager)) {}
  void startPeriodicChecks() override { manager_->startPeriodicChecks(); }
  std::optional<Latest> latest() override;
  void checkForUpdates(bool userInitiated) override { manager_->checkForUpdates(userInitiated); }

 private:
  std::shared_ptr<support::UpdateManager> manager_;
};

// The conflict scan of the menu and the support report's list of conflicting applications.
class DetectorConflicts final : public menubar::ConflictScanner, public support::ConflictingApplications {
 public:
  explicit DetectorConflicts(std::shared_ptr<protection::ConflictingAppDetector> detector)
      : detector_(std::move(detector)) {}
  void scan() override { detector_->scan(); }
  std::vector<std::string> currentConflicts() override { return detector_->currentConflicts(); }

 private:
  std::shared_ptr<protection::ConflictingAppDetector> detector_;
};

// The support report's name of the start-at-login registration's status.
class LoginItemServiceStatus final : public support::LoginItemStatus {
 public:
  explicit LoginItemServiceStatus(std::shared_ptr<platform::LoginItemService> item) : item_(std::move(item)) {}
  std::string loginItemStatus() override;

 private:
  std::shared_ptr<platform::LoginItemService> item_;
};

// The launch sequence's telemetry over the telemetry manager. The sends that return a task hand
// back the manager's own task for the caller to await.
class TelemetryEvents final : public protection::Telemetry {
 public:
  explicit TelemetryEvents(std::shared_ptr<support::TelemetryManager> manager) : manager_(std::move(manager)) {}
  platform::Task<bool> sendInstall() override { return manager_->sendInstall(); }
  // The version strings are taken by value and moved into the manager, which spares a copy.
  platform::Task<bool> sendUpgrade(std::string from, std::string to) override {
    return manager_->sendUpgrade(std::move(from), std::move(to));
  }
  void start() override { manager_->start(); }
  void sendUninstall(std::optional<std::string> feedback) override { manager_->sendUninstall(std::move(feedback)); }

 private:
  std::shared_ptr<support::TelemetryManager> manager_;
};

// The menu's connect and disconnect and the launch's automatic connect all reach one VPN connect
// road, so the three share its state.
class RoadVpnConnection final : public menubar::VpnConnection, public protection::VpnAutoConnect {
 public:
  explicit RoadVpnConnection(std::shared_ptr<vpn::VpnConnectRoad> road) : road_(std::move(road)) {}
  void connectVpn(const std::string& regionId) override { road_->connectVpn(regionId); }
  void disconnectVpn() override { road_->disconnectVpn(); }
  void autoConnectVpnAtLaunch() override { road_->autoConnectVpnAtLaunch(); }

 private:
  std::shared_ptr<vpn::VpnConnectRoad> road_;
};

// Until `target` is set, a started check does nothing: no VPN can come up before then.
class LatePostConnectCheck final : public protection::PostConnectCheck {
 public:
  // Forwards only when target is set; a call made before that is dropped, not queued.
  void startPostConnectCheck() override {
    if (target) target->startPostConnectCheck();
  }
  // Public so that the composition root can set it after building both the controller and the
  // check. While it is null, every start does nothing.
  std::shared_ptr<protection::PostConnectCheck> target;
};

// The VPN session's path monitor over the system monitor, reporting only whether the path is
// satisfied.
class SystemNetworkPath final : public vpn::NetworkPathMonitor {
 public:
  void start(platform::Executor& queue, Handler handler) override {
    // The handler is moved into the callback, which owns it from then on and calls it with
    // path.satisfied() for each path update.
    monitor_.start(queue,
                   [handler = std::move(handler)](const platform::NetworkPath& path) { handler(path.satisfied()); });
  }
  void cancel() override { monitor_.cancel(); }

 private:
  platform::SystemPathMonitor monitor_;
};

}  // namespace norvale::app
