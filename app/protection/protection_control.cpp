// ProtectionManager: disabling, re-engaging after a drop, launch, resuming after the VPN, the
// menu's toggle and the removal of every configuration at uninstall.
#include <algorithm>

#include "protection/protection_manager.h"
#include "v2_constants.h"

namespace norvale::app::protection {

using menubar::ExtensionState;
using platform::PlatformError;
using platform::TunnelManager;
namespace TunnelStatus = platform::TunnelStatus;

namespace {

platform::Nanos toNanos(double seconds) {
  return std::chrono::duration_cast<platform::Nanos>(std::chrono::duration<double>(seconds));
}

// Up, or coming up by itself.
bool tunnelIsUp(const std::shared_ptr<TunnelManager>& manager) {
  std::shared_ptr<platform::TunnelConnection> connection = manager ? manager->connection() : nullptr;
  return connection && TunnelStatus::isUpOrComingUp(connection->status());
}

void stopTunnelOf(const std::shared_ptr<TunnelManager>& manager) {
  if (!manager) return;
  if (std::shared_ptr<platform::TunnelConnection> connection = manager->connection()) connection->stopTunnel();
}

}  // namespace

// ---- disabling

void ProtectionManager::disableProtection() {
  platform::assert_main_actor("ProtectionManager.disableProtection");
  // A VPN connect under way would otherwise bring its VPN up after all, or end by reverting to a
  // DNS protection that is off: it ends now, before the state below shows protection off.
  if (endVpnConnect) endVpnConnect();
  // A VPN the tunnel still runs until it stops is nobody's now: its late reports start nothing.
  endVpnAttempt();
  returningToDns = false;
  suite().set(V2Constants::protectionIntentKey, false);
  tunnelFailing_ = false;
  if (isProtected) lastDropAsked = true;
  isProtected = false;
  isConnecting = false;
  errorMessage = std::nullopt;
  statusMessage = std::string(idleStatusMessage);
  extensionState = ExtensionState::disabled;
  suite().set(V2Constants::DefaultsKeys::isProtected, false);
  postStateChanged();
  platform::spawn(stopTask(weak_from_this()));
}

platform::Task<void> ProtectionManager::stopProtection() {
  platform::assert_main_actor("ProtectionManager.stopProtection");
  return stopTask(weak_from_this());
}

platform::Task<void> ProtectionManager::stopTask(Weak weak) {
  // A disarm that never comes back must not keep the tunnel running: the limit decides.
  const bool disarmed = (co_await withTimeout(disarmTimeLimitSeconds, disarmTask(weak))).value_or(false);
  auto self = weak.lock();
  if (!self) co_return;
  self->tunnelStopAsked = true;
  stopTunnelOf(self->tunnelManager);
  if (disarmed) {
    self->deps_.log->info("Protection", "stopProtection: on-demand disarmed, tunnel stopped");
    co_return;
  }
  self->deps_.log->error("Protection", "stopProtection: on-demand could NOT be disarmed; the OS may reconnect");
  self->errorMessage = std::string(notDisarmedErrorMessage);
  self->postStateChanged();
}

platform::Task<bool> ProtectionManager::disarmOnDemand() {
  platform::assert_main_actor("ProtectionManager.disarmOnDemand");
  return disarmTask(weak_from_this());
}

platform::Task<bool> ProtectionManager::disarmTask(Weak weak) {
  std::shared_ptr<TunnelManager> manager;
  {
    auto self = weak.lock();
    if (!self) co_return false;
    manager = self->tunnelManager;
  }
  if (!manager) co_return true;
  for (int attempt = 1; attempt <= disarmAttempts; ++attempt) {
    std::optional<PlatformError> error = co_await platform::loadManager(manager);
    if (!error) {
      manager->edit([](platform::TunnelConfiguration& c) {
        c.isOnDemandEnabled = false;
        c.onDemandRules.clear();
      });
      error = co_await platform::saveManager(manager);
    }
    if (!error) co_return true;
    auto self = weak.lock();
    if (!self) co_return false;
    self->deps_.log->warn("Protection", "disarming on-demand failed (attempt " + std::to_string(attempt) +
                                            "): " + error->localizedDescription);
  }
  co_return false;
}

platform::Task<std::optional<bool>> ProtectionManager::withTimeout(double seconds, platform::Task<bool> operation) {
  return platform::with_timeout(toNanos(seconds), std::move(operation));
}

// ---- re-engaging

void ProtectionManager::reengage() {
  platform::assert_main_actor("ProtectionManager.reengage");
  // The gate follows the monotonic clock: a wall clock set back would hold re-engaging back.
  const double now = monotonicSeconds();
  if (nextReinvokeAllowedAt > now) return;
  const double wait = reinvokeBackoffSeconds;
  nextReinvokeAllowedAt = now + wait;
  reinvokeBackoffSeconds = std::min(60.0, 3 * wait);
  std::weak_ptr<ProtectionManager> weak = weak_from_this();
  platform::main_loop().post_after(toNanos(wait), [weak] {
    auto self = weak.lock();
    if (!self) return;
    // A VPN attempt that has asked for the tunnel starts it itself; an uninstall begun since wants
    // nothing started.
    if (self->suite().flag(V2Constants::protectionIntentKey) && !self->isProtected && !self->isConnecting &&
        !self->vpnAttemptClaimsTunnel() && !self->removalUnderway) {
      self->reengageNow();
    }
  });
}

void ProtectionManager::reengageNow() {
  if (!tunnelFailing_) return enableProtection();
  // The enable road without showing it as connecting: the tunnel failed to come up, and the error
  // with its retry stays shown until it is up.
  suite().set(V2Constants::protectionIntentKey, true);
  platform::spawn(enableTask(weak_from_this()));
}

// ---- launch, resume, toggle

void ProtectionManager::startIfIntendedAtLaunch() {
  platform::assert_main_actor("ProtectionManager.startIfIntendedAtLaunch");
  if (!suite().flag(V2Constants::protectionIntentKey)) return;
  platform::spawn(launchTask(weak_from_this()));
}

platform::Task<void> ProtectionManager::launchTask(Weak weak) {
  bool loaded = false;
  {
    auto self = weak.lock();
    if (!self) co_return;
    loaded = self->tunnelManager != nullptr;
  }
  if (!loaded) (void)co_await refreshTask(weak);
  auto self = weak.lock();
  if (!self) co_return;
  if (tunnelIsUp(self->tunnelManager)) {
    // The system kept the tunnel running, or reconnected it on demand: take it over.
    self->updateStatus();
  } else if (!self->isProtected && !self->isConnecting) {
    self->enableProtection();
  }
}

void ProtectionManager::resumeIfIntended(std::string_view reason) {
  platform::assert_main_actor("ProtectionManager.resumeIfIntended");
  if (removalUnderway) {
    // The uninstall stops protection for good: nothing starts the tunnel in the middle of it.
    returningToDns = false;
    deps_.log->info("Protection", "not resuming DNS protection (" + std::string(reason) + "): uninstalling");
    return;
  }
  if (suite().flag(V2Constants::protectionIntentKey)) {
    returningToDns = true;
    enableProtection();
  } else {
    returningToDns = false;
    deps_.log->info("Protection", "not resuming DNS protection (" + std::string(reason) + "): user has it disabled");
  }
}

void ProtectionManager::beginReturnToDns() {
  platform::assert_main_actor("ProtectionManager.beginReturnToDns");
  returningToDns = suite().flag(V2Constants::protectionIntentKey);
}

void ProtectionManager::toggleProtection() {
  platform::assert_main_actor("ProtectionManager.toggleProtection");
  if (suite().flag(V2Constants::protectionIntentKey)) {
    disableProtection();
  } else {
    enableProtection();
  }
}

// ---- removal at uninstall

void ProtectionManager::beginRemoval() {
  platform::assert_main_actor("ProtectionManager.beginRemoval");
  removalUnderway = true;
  // A connect under way would bring a VPN up in the middle of the removal.
  if (endVpnConnect) endVpnConnect();
  endVpnAttempt();
}

void ProtectionManager::endRemoval() {
  platform::assert_main_actor("ProtectionManager.endRemoval");
  removalUnderway = false;
  // Re-engages held back during the removal spent the back-off: this one starts afresh.
  nextReinvokeAllowedAt = 0;
  reinvokeBackoffSeconds = 2.0;
  if (suite().flag(V2Constants::protectionIntentKey) && !isProtected && !isConnecting) reengage();
}

platform::Task<void> ProtectionManager::removeAllConfigurations() {
  platform::assert_main_actor("ProtectionManager.removeAllConfigurations");
  return removeAllTask(weak_from_this());
}

platform::Task<void> ProtectionManager::removeAllTask(Weak weak) {
  std::shared_ptr<platform::TunnelSystem> tunnels;
  {
    auto self = weak.lock();
    if (!self) co_return;
    if (self->endVpnConnect) self->endVpnConnect();
    self->tunnelStopAsked = true;
    stopTunnelOf(self->tunnelManager);
    tunnels = self->deps_.tunnels;
  }
  // Every configuration of the application goes, whatever its protocol; a failed load or removal
  // leaves nothing more to do here.
  platform::LoadedManagers loaded = co_await platform::loadAllManagers(tunnels);
  if (!loaded.error) (void)co_await platform::removeManagersTogether(std::move(loaded.managers));
  auto self = weak.lock();
  if (!self) co_return;
  self->tunnelManager = nullptr;
  if (self->isProtected) self->lastDropAsked = true;
  self->isProtected = false;
  self->extensionState = ExtensionState::disabled;
  self->postStateChanged();
}

}  // namespace norvale::app::protection
