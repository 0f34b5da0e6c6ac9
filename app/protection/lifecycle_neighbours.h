// What the launch sequence and the uninstall need of components other areas build, as small
// interfaces the composition root fills in (adapters over the real ones, stand-ins until they
// exist). Each is called on the main loop.
//
//   LaunchProtection  the protection controller's share: its published isProtected and
//                     isConnecting, whether protection last went off through a stop the
//                     application asked for, the launch start, the relays to the tunnel extension,
//                     the uninstall's beginning and end and the removal of every tunnel
//                     configuration.
//   ClientIdentity    the client-certificate manager: enrollment when due (its result is not
//                     read here) and the purge of keys, certificates and their preferences.
//   LocalRootTrust    trust of the root certificate authority among the resources: asked,
//                     installed (may wait for a person's answer) and removed.
//   VpnAutoConnect    the VPN's connect at launch when the user asked for it.
//   Telemetry         the install, upgrade and uninstall events (true when delivered) and the
//                     heartbeat's start.
//   PeriodicUpdates   the update manager's periodic checks.
#pragma once

#include <optional>
#include <string>

#include "platform/task.h"

namespace norvale::app::protection {

class LaunchProtection {
 public:
  virtual ~LaunchProtection() = default;
  virtual bool isProtected() = 0;
  virtual bool isConnecting() = 0;
  virtual bool lastDropAsked() = 0;
  virtual void startIfIntendedAtLaunch() = 0;
  virtual void relayIdentityRejection() = 0;
  virtual void relayWarningCaTrust(bool trusted) = 0;
  virtual platform::Task<void> removeAllConfigurations() = 0;
  // The uninstall has begun: every stop from now on is the application's own, and nothing starts
  // the tunnel again. endRemoval: the uninstall gave up, protection goes on as the user wants it.
  virtual void beginRemoval() = 0;
  virtual void endRemoval() = 0;
};

class ClientIdentity {
 public:
  virtual ~ClientIdentity() = default;
  virtual platform::Task<void> ensureEnrolled() = 0;
  virtual void purgeForUninstall() = 0;
};

class LocalRootTrust {
 public:
  virtual ~LocalRootTrust() = default;
  virtual bool isTrustedLocally() = 0;
  virtual bool install() = 0;
  virtual bool remove() = 0;
};

class VpnAutoConnect {
 public:
  virtual ~VpnAutoConnect() = default;
  virtual void autoConnectVpnAtLaunch() = 0;
};

class Telemetry {
 public:
  virtual ~Telemetry() = default;
  virtual platform::Task<bool> sendInstall() = 0;
  virtual platform::Task<bool> sendUpgrade(std::string from, std::string to) = 0;
  virtual void start() = 0;
  // Sent in the background; the caller does not wait for it.
  virtual void sendUninstall(std::optional<std::string> feedback) = 0;
};

class PeriodicUpdates {
 public:
  virtual ~PeriodicUpdates() = default;
  virtual void startPeriodicChecks() = 0;
};

}  // namespace norvale::app::protection
