#include "vpn/vpn_connect_road.h"

#include "v2_constants.h"

namespace norvale::app::vpn {

namespace {
constexpr std::string_view kComponent = "VPN";
namespace Keys = V2Constants::DefaultsKeys;
using Stage = protection::ProtectionManager::VpnStage;
using menubar::ExtensionState;
}  // namespace

std::shared_ptr<VpnConnectRoad> VpnConnectRoad::create(Parts parts) {
  std::shared_ptr<VpnConnectRoad> road(new VpnConnectRoad(std::move(parts)));
  if (std::shared_ptr<protection::ProtectionManager> pm = road->parts_.protection.lock()) {
    pm->vpnCannotStart = [weak = Weak(road)](const std::string& reason) {
      if (auto self = weak.lock()) self->vpnCannotStart(reason);
    };
    pm->endVpnConnect = [weak = Weak(road)] {
      if (auto self = weak.lock()) self->endForProtectionOff();
    };
  }
  return road;
}

std::string VpnConnectRoad::cannotStartText(std::string_view reason) {
  // The tunnel's reason opens with its own "the VPN cannot start" and carries the output of the
  // tools it ran in parentheses: the person reads the reason once, the output is in the log.
  constexpr std::string_view ownPrefix = "the VPN cannot start: ";
  std::string_view text = reason;
  if (text.starts_with(ownPrefix)) text.remove_prefix(ownPrefix.size());
  std::string plain;
  int depth = 0;
  for (const char c : text) {
    if (c == '(') {
      // With the blank before it; an unclosed one (a cut text) takes the rest.
      if (depth++ == 0) {
        while (!plain.empty() && plain.back() == ' ') plain.pop_back();
      }
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      plain += c;
    }
  }
  while (!plain.empty() && (plain.back() == ' ' || plain.back() == '.' || plain.back() == ':')) plain.pop_back();
  if (plain.empty()) plain = std::string(text.ends_with('.') ? text.substr(0, text.size() - 1) : text);
  return "VPN couldn\u2019t start (" + plain + "). Reverted to DNS protection.";
}

platform::Preferences VpnConnectRoad::suite() const {
  return parts_.preferences.open(V2Constants::appGroupIdentifier);
}

void VpnConnectRoad::connectVpn(std::string region) {
  platform::assert_main_actor("VpnConnectRoad.connectVpn");
  std::shared_ptr<protection::ProtectionManager> pm = parts_.protection.lock();
  if (!pm) return;
  if (!parts_.core->regionAllowed(region)) {
    // The session would refuse it: asked, it would answer only after this connect had gone ahead.
    // Whatever runs now (a VPN, DNS protection) stays as it is.
    pm->tellRefusedVpnRegion(region);
    return;
  }
  suite().set("v2.protectionIntent", true);
  // This connect's attempt: whatever the one before was still doing acts on nothing from here on.
  std::shared_ptr<protection::VpnAttempt> attempt = pm->beginVpnAttempt();
  pm->isConnecting = true;
  pm->errorMessage = std::nullopt;
  pm->vpnFailureText = std::nullopt;  // a retry: the reason before is no longer this connect's
  pm->extensionState = ExtensionState::initializing;
  pm->postStateChanged();
  parts_.log.info(kComponent, "Connect requested: region=" + region);
  parts_.session->shared().userConnect(region);
  armVpnConnectTimeout(region, attempt);
  pm->vpnConnectTask = platform::spawn(connectTask(weak_from_this(), std::move(region), std::move(attempt)));
}

std::shared_ptr<protection::ProtectionManager> VpnConnectRoad::ownerFor(const Attempt& attempt) const {
  std::shared_ptr<protection::ProtectionManager> pm = parts_.protection.lock();
  return pm && pm->owns(attempt) ? pm : nullptr;
}

void VpnConnectRoad::endAttempt(protection::ProtectionManager& pm) {
  pm.endVpnAttempt();
  parts_.session->shared().userDisconnect();
}

platform::Task<void> VpnConnectRoad::connectTask(Weak weak, std::string region, Attempt attempt) {
  // After every wait the task goes on only while its attempt lasts: an ended or overtaken one ends
  // silently, whatever its step gave back, and touches nothing a newer attempt owns.
  std::shared_ptr<WireGuardKeyManager> keys;
  {
    auto self = weak.lock();
    auto pm = self ? self->ownerFor(attempt) : nullptr;
    if (!pm) co_return;
    pm->setVpnStage(Stage::generatingKeys);
    keys = self->parts_.keys;
  }
  // The keystore may block: the key step runs off the main loop.
  std::optional<platform::Task<std::optional<WireGuardKeyManager::Keypair>>> keyStep;
  {
    auto self = weak.lock();
    if (!self) co_return;
    keyStep.emplace(platform::run_on(self->keyQueue_, [keys] { return keys->ensureKeypair(); }));
  }
  const std::optional<WireGuardKeyManager::Keypair> pair = co_await std::move(*keyStep);
  // Cancel, the time-out and a failed post-connect check cancel the task and have taken their own
  // exit: whatever a cancelled step gives back is no failure of its own.
  if (co_await platform::cancelled()) co_return;
  std::shared_ptr<VpnApiClient> api;
  {
    auto self = weak.lock();
    auto pm = self ? self->ownerFor(attempt) : nullptr;
    if (!pm) co_return;
    if (!pair) {
      self->failVpnConnect(noKeysText);
      co_return;
    }
    pm->setVpnStage(Stage::requestingConfig);
    api = self->parts_.api;
  }
  const ConfigResult result = co_await api->requestConfig(pair->publicKey, region);
  // A cancelled transfer answers with an error text: still a cancellation.
  if (co_await platform::cancelled()) co_return;
  if (result.kind == ConfigResult::Kind::unauthorized) {
    std::shared_ptr<identity::ClientCertManager> certs;
    {
      auto self = weak.lock();
      if (!self || !self->ownerFor(attempt)) co_return;
      certs = self->parts_.certs;
    }
    if (certs) (void)co_await certs->ensureEnrolled();
    if (co_await platform::cancelled()) co_return;
  }
  std::optional<platform::Task<std::optional<std::string>>> restart;
  {
    auto self = weak.lock();
    auto pm = self ? self->ownerFor(attempt) : nullptr;
    if (!pm) co_return;
    VpnSessionCoordinator& session = self->parts_.session->shared();
    switch (result.kind) {
      case ConfigResult::Kind::error:
        self->failVpnConnect(std::string(configErrorPrefix) + result.message);
        break;
      case ConfigResult::Kind::unauthorized:
        self->failVpnConnect(unauthorizedText);
        break;
      case ConfigResult::Kind::success: {
        if (result.config->dnsServers.empty()) {
          self->failVpnConnect(noDnsText);
          break;
        }
        std::string text = buildWireGuardConfig(pair->privateKey, *result.config);
        session.interactiveConfigFetched(text, VpnSessionCoordinator::clampKeepalive(result.config->persistentKeepalive),
                                         true);
        pm->setVpnStage(Stage::startingTunnel);
        self->suite().set(Keys::vpnRegion, region);
        platform::TunnelOptions options;
        options.emplace(std::string(V2Constants::wgConfigOptionKey), std::move(text));
        restart.emplace(pm->restartTunnel(std::move(options), attempt));
        break;
      }
    }
  }
  if (!restart) co_return;
  const std::optional<std::string> failure = co_await std::move(*restart);
  // Cancelled or overtaken while restarting: the tunnel was not started with this VPN, and the
  // stage is not this connect's any more.
  if (co_await platform::cancelled()) co_return;
  auto self = weak.lock();
  auto pm = self ? self->ownerFor(attempt) : nullptr;
  if (!pm) co_return;
  if (failure) {
    // Nothing is left to verify: the tunnel was stopped for this start and did not start again.
    self->failVpnConnect(cannotStartText(*failure), true);
    co_return;
  }
  pm->setVpnStage(Stage::verifyingHandshake);
}

void VpnConnectRoad::vpnCannotStart(const std::string& reason) {
  std::shared_ptr<protection::ProtectionManager> pm = parts_.protection.lock();
  // Only a connect that has started its tunnel and still waits for it.
  if (!pm || !pm->vpnConnectTimeoutTimer || !pm->vpnAttemptLive() || pm->vpnAttemptClaimsTunnel()) return;
  const std::optional<Stage> stage = pm->vpnStage.get();
  if (stage != Stage::startingTunnel && stage != Stage::verifyingHandshake) return;
  // The tunnel runs the VPN's start with DNS protection alone: it is stopped and DNS protection
  // started again.
  failVpnConnect(cannotStartText(reason));
}

void VpnConnectRoad::failVpnConnect(std::string_view text, bool resumeWhenDown) {
  std::shared_ptr<protection::ProtectionManager> pm = parts_.protection.lock();
  if (!pm) return;
  const bool heldBackDns = pm->vpnAttemptLive() && pm->vpnAttempt->heldBackDns;
  endAttempt(*pm);
  pm->isConnecting = false;
  pm->errorMessage = std::string(text);
  const bool dnsRuns = pm->isProtected.get() && !pm->tunnelRunsVpn;
  if (!dnsRuns) {
    pm->extensionState = ExtensionState::error;
  } else if (pm->extensionState.get() == ExtensionState::initializing) {
    // What the connect showed while it ran: the extension tells what its DNS protection does.
    pm->getExtensionState();
  }
  pm->setVpnStage(Stage::failed);
  // A region change: the tunnel still runs the VPN from before, whose session has just ended.
  if (pm->tunnelRunsVpn) {
    resumeDns(*pm, true, "VPN connect failed");
  } else if (resumeWhenDown || (heldBackDns && !dnsRuns)) {
    // Nothing runs: the tunnel was stopped for this start, or DNS protection's start waited for it.
    resumeDns(*pm, false, "VPN connect failed");
  }
}

void VpnConnectRoad::endForProtectionOff() {
  std::shared_ptr<protection::ProtectionManager> pm = parts_.protection.lock();
  if (!pm) return;
  // A VPN that turning protection off ended is not one the next launch brings back, even once
  // protection is on again.
  suite().set(Keys::vpnWasConnected, false);
  const std::optional<Stage> stage = pm->vpnStage.get();
  const bool working = stage && *stage != Stage::connected && *stage != Stage::failed;
  if (!pm->vpnConnectTimeoutTimer && !working) {
    // No connect under way, but a session that holds a VPN (connected, or dialing again after a
    // drop) would otherwise bring it up again with protection off: it ends with protection.
    if (!parts_.session->created()) return;  // no session has run here
    VpnSessionCoordinator& session = parts_.session->shared();
    const std::string state = session.driverState();
    if (state != "Idle" && state != "Failed") {
      parts_.log.info(kComponent, "VPN session ended: protection turned off");
      session.userDisconnect();
    }
    // "Connected" is no longer true: the progress window left on it closes.
    if (stage == Stage::connected) {
      pm->vpnStage = std::nullopt;
      pm->postStateChanged();
    }
    return;
  }
  parts_.log.info(kComponent, "Connect stopped: protection turned off");
  endAttempt(*pm);
  pm->isConnecting = false;
  pm->errorMessage = std::string(protectionOffText);
  pm->setVpnStage(Stage::failed);
  // Whoever turns protection off stops the tunnel, whichever configuration it runs.
}

void VpnConnectRoad::armVpnConnectTimeout(const std::string& region, const Attempt& attempt) {
  std::shared_ptr<protection::ProtectionManager> pm = parts_.protection.lock();
  if (!pm) return;
  pm->vpnConnectTimeoutTimer.cancel();
  pm->vpnConnectTimeoutTimer = platform::main_loop().post_after(
      connectTimeout, [weak = weak_from_this(), region, weakAttempt = std::weak_ptr<protection::VpnAttempt>(attempt)] {
        auto self = weak.lock();
        auto attempt = weakAttempt.lock();
        if (self && attempt) self->vpnConnectTimedOut(region, attempt);
      });
}

void VpnConnectRoad::vpnConnectTimedOut(const std::string& region, const Attempt& attempt) {
  std::shared_ptr<protection::ProtectionManager> pm = ownerFor(attempt);
  if (!pm || !pm->vpnConnectTimeoutTimer) return;
  if (!attempt->tunnelStarted && pm->extensionState.get() == ExtensionState::protectedVpn) {
    // A region change while connected: the old tunnel still reports the VPN, so falling back
    // would take a working VPN away. The stage still keeps a time-out.
    armVpnConnectTimeout(region, attempt);
    return;
  }
  parts_.log.warn(kComponent, "Connect to " + region + " timed out (30s) \u2014 falling back to DNS");
  endAttempt(*pm);
  pm->errorMessage = std::string(timedOutText);
  pm->setVpnStage(Stage::failed);
  resumeDns(*pm, pm->tunnelRunsVpn, "VPN connect timed out");
}

void VpnConnectRoad::resumeDns(protection::ProtectionManager& pm, bool stopVpnFirst, std::string reason) {
  if (!stopVpnFirst) {
    pm.resumeIfIntended(reason);
    return;
  }
  // The tunnel runs a VPN, this connect's or the one from before a region change: a start of DNS
  // protection would find it up and leave it so, a VPN that no session manages. Once it has
  // stopped, the tunnel is DNS protection's unless a newer attempt has asked for it meanwhile.
  pm.beginReturnToDns();
  platform::spawn([stop = std::make_shared<platform::Task<void>>(pm.stopTunnelQuietly(3)),
                   weakPm = pm.weak_from_this(), ended = pm.vpnAttempt,
                   reason = std::move(reason)]() -> platform::Task<void> {
    co_await std::move(*stop);
    if (auto manager = weakPm.lock()) manager->resumeAfterVpn(ended, reason);
  });
}

void VpnConnectRoad::cancelVpnConnect() {
  platform::assert_main_actor("VpnConnectRoad.cancelVpnConnect");
  std::shared_ptr<protection::ProtectionManager> pm = parts_.protection.lock();
  if (!pm) return;
  parts_.log.info(kComponent, "Connect cancelled by user \u2014 reverting to DNS");
  endAttempt(*pm);
  pm->vpnStage = std::nullopt;
  pm->postStateChanged();
  pm->startStatePolling();
  resumeDns(*pm, pm->tunnelRunsVpn, "VPN connect cancelled");
}

void VpnConnectRoad::disconnectVpn() {
  platform::assert_main_actor("VpnConnectRoad.disconnectVpn");
  std::shared_ptr<protection::ProtectionManager> pm = parts_.protection.lock();
  if (!pm) return;
  parts_.log.info(kComponent, "Disconnecting VPN \u2014 returning to DNS protection");
  // A connect still waiting ends with its attempt, so a configuration that comes later starts no
  // VPN: the person chose DNS protection.
  endAttempt(*pm);
  suite().set(Keys::vpnWasConnected, false);
  pm->vpnStage = std::nullopt;
  pm->postStateChanged();
  pm->startStatePolling();
  pm->isConnecting = true;
  pm->suppressAutoReinvoke = true;
  pm->postStateChanged();
  platform::spawn(disconnectTask(weak_from_this(), pm->vpnAttempt));
}

platform::Task<void> VpnConnectRoad::disconnectTask(Weak weak, Attempt ended) {
  std::optional<platform::Task<void>> wait;
  std::weak_ptr<protection::ProtectionManager> weakPm;
  {
    auto self = weak.lock();
    auto pm = self ? self->parts_.protection.lock() : nullptr;
    if (!pm) co_return;
    weakPm = pm;
    pm->tunnelStopAsked = true;
    if (pm->tunnelManager) {
      if (std::shared_ptr<platform::TunnelConnection> connection = pm->tunnelManager->connection()) {
        connection->stopTunnel();
      }
    }
    wait.emplace(pm->waitForTunnelDown(3));
  }
  co_await std::move(*wait);
  if (auto pm = weakPm.lock()) {
    pm->suppressAutoReinvoke = false;
    pm->resumeAfterVpn(ended, "VPN disconnected");
  }
}

bool VpnConnectRoad::autoConnectStillWanted(protection::ProtectionManager& pm) const {
  return suite().flag(V2Constants::protectionIntentKey) && pm.extensionState.get() != ExtensionState::protectedVpn &&
         !pm.isConnecting.get();
}

void VpnConnectRoad::autoConnectVpnAtLaunch() {
  platform::assert_main_actor("VpnConnectRoad.autoConnectVpnAtLaunch");
  std::shared_ptr<protection::ProtectionManager> pm = parts_.protection.lock();
  if (!pm) return;
  const platform::Preferences s = suite();
  if (!s.available() || !s.flag(Keys::vpnAutoConnect) || !s.flag(Keys::vpnWasConnected)) return;
  // A connect turns protection on: the person who turned it off turns it on again, not a launch.
  if (!s.flag(V2Constants::protectionIntentKey)) {
    parts_.log.info(kComponent, "Not reconnecting the VPN at launch: protection is turned off");
    return;
  }
  const std::optional<platform::Date> last = s.date(Keys::vpnLastConnectedAt);
  if (!last || parts_.clocks->wall_now() - *last > autoConnectWindow) return;  // a future date passes
  if (!autoConnectStillWanted(*pm)) return;
  const std::string stored = s.string(Keys::vpnRegion).value_or("");
  std::string region = parts_.core->regionAllowed(stored) ? stored : std::string(fallbackRegion);
  platform::main_loop().post([weak = weak_from_this(), region = std::move(region)] {
    auto self = weak.lock();
    auto manager = self ? self->parts_.protection.lock() : nullptr;
    if (manager && self->autoConnectStillWanted(*manager)) self->connectVpn(region);
  });
}

}  // namespace norvale::app::vpn
