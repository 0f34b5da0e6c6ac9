// ProtectionManager: the VPN's stages and its control of the tunnel, shared by the interactive
// connect road, the post-connect check and the VPN session's reconnects.
#include <chrono>

#include "protection/protection_manager.h"
#include "v2_constants.h"

namespace norvale::app::protection {

namespace TunnelStatus = platform::TunnelStatus;
using platform::TunnelManager;
using menubar::ExtensionState;

namespace {

bool isWorkingStage(const std::optional<ProtectionManager::VpnStage>& stage) {
  using Stage = ProtectionManager::VpnStage;
  return stage && *stage != Stage::connected && *stage != Stage::failed;
}

bool isDown(int status) { return status == TunnelStatus::disconnected || status == TunnelStatus::invalid; }

}  // namespace

// ---- the VPN attempt

std::shared_ptr<VpnAttempt> ProtectionManager::beginVpnAttempt() {
  platform::assert_main_actor("ProtectionManager.beginVpnAttempt");
  endVpnAttempt();
  vpnAttempt = std::make_shared<VpnAttempt>();
  // The tunnel is this attempt's to start next, not DNS protection's.
  returningToDns = false;
  return vpnAttempt;
}

void ProtectionManager::endVpnAttempt() {
  platform::assert_main_actor("ProtectionManager.endVpnAttempt");
  // With none yet, the VPN the tunnel may run now is ended all the same.
  if (!vpnAttempt) vpnAttempt = std::make_shared<VpnAttempt>();
  vpnAttempt->ended_ = true;
  vpnConnectTimeoutTimer.cancel();
  vpnConnectTimeoutTimer = {};
  if (vpnConnectTask) vpnConnectTask->cancel();
}

std::shared_ptr<VpnAttempt> ProtectionManager::attemptOfReportedVpn() {
  if (!vpnAttempt) {
    // Nobody asked for this VPN here: the tunnel kept it running across a launch.
    vpnAttempt = std::make_shared<VpnAttempt>();
    vpnAttempt->tunnelStarted = true;
  }
  return vpnAttempt->ended() ? nullptr : vpnAttempt;
}

void ProtectionManager::resumeAfterVpn(const std::shared_ptr<VpnAttempt>& ended, std::string_view reason) {
  platform::assert_main_actor("ProtectionManager.resumeAfterVpn");
  if (vpnAttempt != ended) {
    deps_.log->info("Protection",
                    "not resuming DNS protection (" + std::string(reason) + "): a newer VPN connect has the tunnel");
    return;
  }
  resumeIfIntended(reason);
}

// ---- stages

std::string_view ProtectionManager::vpnStageLabel(VpnStage stage) {
  switch (stage) {
    case VpnStage::generatingKeys:
      return "Generating secure keys\u2026";
    case VpnStage::requestingConfig:
      return "Requesting VPN configuration\u2026";
    case VpnStage::startingTunnel:
      return "Starting secure tunnel\u2026";
    case VpnStage::verifyingHandshake:
      return "Verifying connection\u2026";
    case VpnStage::connected:
      return "Connected";
    case VpnStage::failed:
      break;
  }
  return "Connection failed";
}

std::string ProtectionManager::sessionTerminalText(std::string_view reason) {
  if (reason == "CertRejected") return "Device not authorized for VPN. Please re-open the app to re-enroll.";
  if (reason == "ReconnectBudgetExhausted") {
    return "VPN couldn't reconnect after several attempts. Reverted to DNS protection.";
  }
  if (reason == "Revoked") return "The VPN was disconnected by the system. Reverted to DNS protection.";
  return "VPN stopped (" + std::string(reason) + "). Reverted to DNS protection.";
}

void ProtectionManager::setVpnStage(std::optional<VpnStage> stage) {
  platform::assert_main_actor("ProtectionManager.setVpnStage");
  vpnStage = stage;
  vpnFailureText = stage == VpnStage::failed ? errorMessage.get() : std::nullopt;
  if (stage) deps_.log->info("VPN", "stage: " + std::string(vpnStageLabel(*stage)));
  postStateChanged();
  startStatePolling();
}

void ProtectionManager::startStatePolling() {
  platform::assert_main_actor("ProtectionManager.startStatePolling");
  statePollingTimer.cancel();
  statePollingTimer = {};
  if (!isWorkingStage(vpnStage.get())) return;
  std::weak_ptr<ProtectionManager> weak = weak_from_this();
  statePollingTimer = platform::main_loop().post_after(statePollingInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->updateStatus();
    self->getExtensionState();
    self->startStatePolling();
  });
}

platform::Task<std::optional<std::string>> ProtectionManager::restartTunnel(platform::TunnelOptions options,
                                                                           Attempt attempt) {
  platform::assert_main_actor("ProtectionManager.restartTunnel");
  return restartTask(weak_from_this(), std::move(options), std::move(attempt));
}

platform::Task<std::optional<std::string>> ProtectionManager::restartTask(Weak weak, platform::TunnelOptions options,
                                                                          Attempt attempt) {
  std::shared_ptr<TunnelManager> manager;
  {
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    self->suppressAutoReinvoke = true;
    self->tunnelStopAsked = true;
    manager = self->tunnelManager;
  }
  if (manager) {
    // The automatic-connect rule would start the stopped tunnel again without our options.
    manager->edit([](platform::TunnelConfiguration& c) {
      c.isOnDemandEnabled = false;
      c.onDemandRules.clear();
    });
    (void)co_await platform::saveManager(manager);  // a failed save does not stop the restart
    if (std::shared_ptr<platform::TunnelConnection> connection = manager->connection()) connection->stopTunnel();
  }
  co_await waitForTunnelDownTask(weak, 3);
  bool haveManager = false;
  for (bool stoppedAgain = false;; stoppedAgain = true) {
    // A connect cancelled meanwhile (Cancel, its time-out), or an attempt ended or overtaken, must
    // not bring its tunnel up after all.
    const bool cancelled = co_await platform::cancelled();
    {
      auto self = weak.lock();
      if (!self) co_return std::nullopt;
      const bool wanted = !cancelled && (!attempt || self->owns(attempt));
      std::shared_ptr<platform::TunnelConnection> connection =
          self->tunnelManager ? self->tunnelManager->connection() : nullptr;
      if (wanted && !stoppedAgain && connection && TunnelStatus::isUpOrComingUp(connection->status())) {
        // Started again meanwhile: a start now would find it up and leave it running as it is,
        // without this VPN.
        self->deps_.log->info("VPN", "The tunnel was started again meanwhile \u2014 stopping it once more");
        self->tunnelStopAsked = true;
        connection->stopTunnel();
      } else {
        self->suppressAutoReinvoke = false;
        if (!wanted) co_return std::nullopt;
        haveManager = self->tunnelManager != nullptr;
        break;
      }
    }
    co_await waitForTunnelDownTask(weak, 3);
  }
  if (haveManager) co_return co_await loadAndStartTask(weak, std::move(options), std::move(attempt));
  co_return co_await createTask(weak, std::move(options), std::move(attempt));
}

platform::Task<void> ProtectionManager::waitForTunnelDown(double seconds) {
  platform::assert_main_actor("ProtectionManager.waitForTunnelDown");
  return waitForTunnelDownTask(weak_from_this(), seconds);
}

platform::Task<void> ProtectionManager::waitForTunnelDownTask(Weak weak, double seconds) {
  std::shared_ptr<platform::TunnelConnection> connection;
  std::shared_ptr<const platform::Clocks> clocks;
  {
    auto self = weak.lock();
    if (!self) co_return;
    connection = self->tunnelManager ? self->tunnelManager->connection() : nullptr;
    clocks = self->deps_.clocks;
  }
  if (!connection) co_return;
  const platform::Nanos deadline =
      clocks->monotonic_now() +
      std::chrono::duration_cast<platform::Nanos>(std::chrono::duration<double>(seconds));
  while (!isDown(connection->status()) && clocks->monotonic_now() < deadline) {
    co_await platform::pause(tunnelDownPollInterval);
  }
}

platform::Task<void> ProtectionManager::stopTunnelQuietly(double seconds) {
  platform::assert_main_actor("ProtectionManager.stopTunnelQuietly");
  return stopQuietlyTask(weak_from_this(), seconds);
}

platform::Task<void> ProtectionManager::stopQuietlyTask(Weak weak, double seconds) {
  {
    auto self = weak.lock();
    if (!self) co_return;
    self->suppressAutoReinvoke = true;
    self->tunnelStopAsked = true;
    if (self->tunnelManager) {
      if (std::shared_ptr<platform::TunnelConnection> connection = self->tunnelManager->connection()) {
        connection->stopTunnel();
      }
    }
  }
  co_await waitForTunnelDownTask(weak, seconds);
  if (auto self = weak.lock()) self->suppressAutoReinvoke = false;
}

platform::Task<void> ProtectionManager::bringUpVpnTunnel(std::string wgConfig) {
  platform::assert_main_actor("ProtectionManager.bringUpVpnTunnel");
  return bringUpTask(weak_from_this(), std::move(wgConfig));
}

platform::Task<void> ProtectionManager::bringUpTask(Weak weak, std::string wgConfig) {
  // Whatever ends the session meanwhile (Disable Protection, Disconnect, Cancel, the uninstall, a
  // new connect, the session giving up) ends this attempt: no VPN is started after it, and its
  // stage is not set.
  Attempt attempt;
  {
    auto self = weak.lock();
    if (!self) co_return;
    attempt = self->beginVpnAttempt();
    self->isConnecting = true;
    self->setVpnStage(VpnStage::startingTunnel);
  }
  platform::TunnelOptions options;
  options.emplace(std::string(V2Constants::wgConfigOptionKey), std::move(wgConfig));
  // A tunnel that could not be started (logged and shown already) is not being verified; the
  // session's own deadlines end the dial.
  const std::optional<std::string> failure = co_await restartTask(weak, std::move(options), attempt);
  auto self = weak.lock();
  if (failure || !self || !self->owns(attempt)) co_return;
  self->setVpnStage(VpnStage::verifyingHandshake);
}

void ProtectionManager::handleSessionTerminal(std::string_view reason) {
  platform::assert_main_actor("ProtectionManager.handleSessionTerminal");
  const std::string text = sessionTerminalText(reason);
  // The session has ended its dial: a bring-up still waiting for the tunnel starts nothing.
  endVpnAttempt();
  deps_.log->warn("VPN", "session terminal: " + std::string(reason));
  errorMessage = text;
  setVpnStage(VpnStage::failed);
  isConnecting = false;
}

void ProtectionManager::handleRefusedVpnChange(std::string_view region) {
  platform::assert_main_actor("ProtectionManager.handleRefusedVpnChange");
  // The change's connect stops here; its time-out and task end with its attempt.
  endVpnAttempt();
  const bool vpnRuns = connectedSession() && tunnelRunsVpn;
  if (vpnRuns) {
    // Its reports, its drop (the session's redial) and a Disconnect are owned again.
    beginVpnAttempt()->tunnelStarted = true;
    // What the connect showed while it ran; the tunnel is asked again below.
    extensionState = ExtensionState::protectedVpn;
  }
  isConnecting = false;
  tellRefusedVpnRegion(region);
  if (vpnRuns) getExtensionState();
}

void ProtectionManager::tellRefusedVpnRegion(std::string_view region) {
  platform::assert_main_actor("ProtectionManager.tellRefusedVpnRegion");
  const bool vpnRuns = connectedSession() && tunnelRunsVpn && extensionState.get() == ExtensionState::protectedVpn;
  deps_.log->warn("VPN", "region " + support::quotedForLog(region) + " refused: not a region id the VPN can use" +
                             (vpnRuns ? " \u2014 the running VPN stays" : ""));
  const std::optional<std::string> running = suite().string(V2Constants::DefaultsKeys::vpnRegion);
  std::string text = "The VPN can\u2019t use the region \u201c" + std::string(region) + "\u201d.";
  if (vpnRuns) text += running ? " Still connected to " + *running + "." : " Still connected.";
  // Told in the progress window alone: the menu goes on showing what runs.
  errorMessage = text;
  setVpnStage(VpnStage::failed);
  errorMessage = std::nullopt;
  postStateChanged();
}

}  // namespace norvale::app::protection
