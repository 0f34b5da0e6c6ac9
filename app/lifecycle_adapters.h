// The launch sequence's neighbours (protection/lifecycle_neighbours.h) and the menu bar's
// (menubar/neighbours.h) over the real components the composition root builds, and the
// stand-ins that serve until the missing ones exist:
//   EventPostingTelemetry  posts the install, upgrade and uninstall events to the API's events
//                          endpoint over the client-certificate session (true on a 2xx answer);
//                          stands in for the telemetry manager, whose heartbeat it does not run.
//   NoVpnAutoConnect       the application has no VPN yet: nothing connects at launch.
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
#include "support/support_log.h"
#include "support/update_manager.h"
#include "v2_constants.h"

namespace norvale::app {

class ProtectionLaunchAdapter final : public protection::LaunchProtection {
 public:
  explicit ProtectionLaunchAdapter(std::shared_ptr<protection::ProtectionManager> manager)
      : manager_(std::move(manager)) {}
  bool isProtected() override { return manager_->isProtected.get(); }
  bool isConnecting() override { return manager_->isConnecting.get(); }
  void startIfIntendedAtLaunch() override { manager_->startIfIntendedAtLaunch(); }
  void relayIdentityRejection() override { manager_->relayIdentityRejection(); }
  void relayWarningCaTrust(bool trusted) override { manager_->relayWarningCaTrust(trusted); }
  platform::Task<void> removeAllConfigurations() override { return manager_->removeAllConfigurations(); }

 private:
  std::shared_ptr<protection::ProtectionManager> manager_;
};

class ClientCertIdentity final : public protection::ClientIdentity {
 public:
  explicit ClientCertIdentity(std::shared_ptr<identity::ClientCertManager> manager) : manager_(std::move(manager)) {}
  platform::Task<void> ensureEnrolled() override;
  void purgeForUninstall() override { manager_->purgeForUninstall(); }

 private:
  std::shared_ptr<identity::ClientCertManager> manager_;
};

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

class UpdateManagerChecks final : public protection::PeriodicUpdates, public menubar::UpdateChecks {
 public:
  explicit UpdateManagerChecks(std::shared_ptr<support::UpdateManager> manager) : manager_(std::move(manager)) {}
  void startPeriodicChecks() override { manager_->startPeriodicChecks(); }
  std::optional<Latest> latest() override;
  void checkForUpdates(bool userInitiated) override { manager_->checkForUpdates(userInitiated); }

 private:
  std::shared_ptr<support::UpdateManager> manager_;
};

class DetectorConflictScanner final : public menubar::ConflictScanner {
 public:
  explicit DetectorConflictScanner(std::shared_ptr<protection::ConflictingAppDetector> detector)
      : detector_(std::move(detector)) {}
  void scan() override { detector_->scan(); }

 private:
  std::shared_ptr<protection::ConflictingAppDetector> detector_;
};

class EventPostingTelemetry final : public protection::Telemetry,
                                    public std::enable_shared_from_this<EventPostingTelemetry> {
 public:
  static constexpr std::string_view component = "Telemetry";

  EventPostingTelemetry(std::shared_ptr<identity::MtlsSession> session, DeploymentSettings deployment,
                        std::string appVersion, support::SupportLogBuffer& log)
      : session_(std::move(session)), deployment_(std::move(deployment)), appVersion_(std::move(appVersion)), log_(log) {}

  platform::Task<bool> sendInstall() override;
  platform::Task<bool> sendUpgrade(std::string from, std::string to) override;
  void start() override {}
  void sendUninstall(std::optional<std::string> feedback) override;

  // The event's JSON body.
  std::string eventBody(std::string_view type, const std::map<std::string, std::string>& metadata,
                        const std::optional<std::string>& previousVersion) const;

 private:
  platform::Task<bool> sendEvent(std::string type, std::map<std::string, std::string> metadata,
                                 std::optional<std::string> previousVersion);

  std::shared_ptr<identity::MtlsSession> session_;
  DeploymentSettings deployment_;
  std::string appVersion_;
  support::SupportLogBuffer& log_;
};

class NoVpnAutoConnect final : public protection::VpnAutoConnect {
 public:
  void autoConnectVpnAtLaunch() override {}
};

}  // namespace norvale::app
