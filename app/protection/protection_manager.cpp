#include "protection/protection_manager.h"

#include <utility>

#include "v2_constants.h"

namespace norvale::app::protection {

using menubar::ExtensionState;
namespace TunnelStatus = platform::TunnelStatus;

namespace {

constexpr std::string_view standardDomain = V2Constants::appBundleId;

// The last line of the event named `name` among the extension's event lines
// ("<boot ms> <name>: <message>") that has a message, and where that message starts in it.
struct EventLine {
  std::string line;
  size_t messageAt = 0;
  std::string message() const { return line.substr(messageAt); }
};
std::optional<EventLine> lastEvent(std::string_view events, std::string_view name) {
  const std::string marker = " " + std::string(name) + ": ";
  std::optional<EventLine> found;
  while (!events.empty()) {
    const size_t end = events.find('\n');
    const std::string_view line = events.substr(0, end);
    events.remove_prefix(end == std::string_view::npos ? events.size() : end + 1);
    if (const size_t at = line.find(marker); at != std::string_view::npos && at + marker.size() < line.size()) {
      found = EventLine{std::string(line), at + marker.size()};
    }
  }
  return found;
}

std::optional<std::string> lastEventMessage(std::string_view events, std::string_view name) {
  if (auto event = lastEvent(events, name)) return event->message();
  return std::nullopt;
}

}  // namespace

std::shared_ptr<ProtectionManager> ProtectionManager::create(Dependencies dependencies) {
  platform::assert_main_actor("ProtectionManager.create");
  std::shared_ptr<ProtectionManager> manager(new ProtectionManager(std::move(dependencies)));
  manager->start();
  return manager;
}

ProtectionManager::ProtectionManager(Dependencies dependencies)
    : providerBundleID(V2Constants::extensionBundleId), deps_(std::move(dependencies)) {}

ProtectionManager::~ProtectionManager() = default;

platform::Preferences ProtectionManager::suite() const {
  return deps_.preferences->open(V2Constants::appGroupIdentifier);
}

double ProtectionManager::monotonicSeconds() const {
  return std::chrono::duration<double>(deps_.clocks->monotonic_now()).count();
}

void ProtectionManager::start() {
  migrateIntent();
  suite().register_defaults({{std::string(V2Constants::protectionIntentKey), true},
                             {std::string(V2Constants::DefaultsKeys::vpnEnabled), false},
                             {std::string(V2Constants::DefaultsKeys::vpnRegion), V2Constants::defaultVpnRegion}});
  std::weak_ptr<ProtectionManager> weak = weak_from_this();
  platform::spawn([weak]() -> platform::Task<void> { (void)co_await refreshTask(weak); });
  // The tunnel host announces its own state changes; never removed while the manager lives.
  crossProcessObserver_ = deps_.crossProcess->observe(V2Constants::stateChangedDarwinNotification,
                                                      platform::main_loop(), [weak] {
                                                        if (auto self = weak.lock()) {
                                                          self->updateStatus();
                                                          self->getExtensionState();
                                                        }
                                                      });
  updateStatus();
  getExtensionState();
}

void ProtectionManager::migrateIntent() {
  platform::Preferences group = suite();
  if (group.available() && group.object(V2Constants::protectionIntentKey)) return;
  std::optional<bool> v1 = deps_.preferences->open(standardDomain).boolean(legacyProtectionIntentKey);
  if (!v1) return;
  group.set(V2Constants::protectionIntentKey, *v1);
  deps_.log->info("Protection", std::string("migrated v1 protection intent: ") + (*v1 ? "true" : "false"));
  group.remove(V2Constants::DefaultsKeys::routerDns);
}

void ProtectionManager::postStateChanged() {
  deps_.bus->post(std::string(V2Constants::stateChangedDarwinNotification), nullptr);
}

void ProtectionManager::updateStatus() {
  platform::assert_main_actor("ProtectionManager.updateStatus");
  std::shared_ptr<platform::TunnelConnection> connection = tunnelManager ? tunnelManager->connection() : nullptr;
  const bool wasProtected = isProtected;
  if (!connection) {
    lastStatus_ = TunnelStatus::invalid;
    isProtected = false;
    extensionState = ExtensionState::disabled;
    statusMessage = std::string(idleStatusMessage);
  } else {
    const int status = connection->status();
    // Up again after it was seen down: the stop asked for has ended, and a later one is not it. A
    // tunnel still up since the stop was asked (a look before the stop began) keeps the mark.
    const bool cameUp = lastStatus_ == TunnelStatus::disconnected || lastStatus_ == TunnelStatus::invalid;
    lastStatus_ = status;
    switch (status) {
      case TunnelStatus::connecting:
      case TunnelStatus::reasserting:
        stopHandedToSession_ = false;
        if (cameUp) tunnelStopAsked = false;
        // A tunnel that keeps failing stays shown as failing while re-engaging tries it again.
        if (tunnelFailing_) break;
        isConnecting = true;
        statusMessage = std::string("Connecting...");
        extensionState = ExtensionState::initializing;
        break;
      case TunnelStatus::connected:
        stopHandedToSession_ = false;
        if (cameUp) tunnelStopAsked = false;
        startAwaitingUp_ = false;
        if (tunnelFailing_) {
          tunnelFailing_ = false;
          errorMessage = std::nullopt;
        }
        isProtected = true;
        isConnecting = false;
        reinvokeBackoffSeconds = 2.0;
        nextReinvokeAllowedAt = 0;
        getExtensionState();
        break;
      case TunnelStatus::disconnecting:
        isConnecting = true;
        statusMessage = std::string("Disconnecting...");
        break;
      case TunnelStatus::invalid:
      case TunnelStatus::disconnected:
        handleStoppedTunnel();
        break;
      default:  // a status this system does not know (negative ones included)
        isProtected = false;
        statusMessage = std::string("Unknown state");
        break;
    }
  }
  // Whoever learns of the drop (the protection-stopped notice) tells an asked stop from a loss.
  if (wasProtected && !isProtected) lastDropAsked = tunnelStopAsked || suppressAutoReinvoke || removalUnderway;
  postStateChanged();
}

void ProtectionManager::handleStoppedTunnel() {
  const bool wasProtected = isProtected;
  // A start that was accepted ended before the tunnel was up: the tunnel failed to come up (a
  // stop of the application's own meanwhile is no failure).
  const bool failedToComeUp = startAwaitingUp_ && !wasProtected && !tunnelStopAsked;
  startAwaitingUp_ = false;
  isProtected = false;
  isConnecting = false;
  statusMessage = std::string(idleStatusMessage);
  extensionState = ExtensionState::disabled;
  if (removalUnderway) {
    // The uninstall stops it for good: nothing re-engages or redials it.
    tunnelFailing_ = false;
    if (wasProtected) deps_.log->info("Protection", "Tunnel stopped for the uninstall");
    return;
  }
  platform::Preferences group = suite();
  const bool vpnWasConnected = group.flag(V2Constants::DefaultsKeys::vpnWasConnected);
  // Expected drops: the user turned protection off, or the VPN road restarts the tunnel itself.
  if (!group.available() || !group.flag(V2Constants::protectionIntentKey) || suppressAutoReinvoke) {
    tunnelFailing_ = false;
    return;
  }
  // The VPN's tunnel ended before it was up (a host that exits at once, one that cannot make its
  // interface): the connect waiting for it learns why now, not at its time-out, and ends its
  // session before the session hears of the stop.
  // DNS protection's own start ended before it was up: the return to it after a VPN has ended
  // too (re-engaging tries again).
  if (failedToComeUp && !tunnelRunsVpn) returningToDns = false;
  if (failedToComeUp && tunnelRunsVpn && vpnCannotStart) {
    vpnCannotStart(tunnelProblem_.value_or(std::string(tunnelFailedMessage)));
  }
  const std::string driverState = deps_.vpnSession->driverState();
  if (driverState != "Idle" && driverState != "Failed" && vpnWasConnected) {
    if (stopHandedToSession_) return;
    stopHandedToSession_ = true;
    // A stop the application asked for (ended after whoever asked stopped waiting for it) is no
    // drop, and is logged as such. The session still learns it as it always has: whatever it is
    // doing (ending a disconnect, switching regions, dialing again) decides what it means.
    if (tunnelStopAsked) {
      deps_.log->info("VPN", "Tunnel stopped as the application asked \u2014 handing to the session");
    } else {
      deps_.log->warn("VPN", "Tunnel dropped unexpectedly \u2014 handing to the session ladder");
    }
    const uint64_t generation = deps_.vpnSession->driverGeneration();
    deps_.vpnSession->tunnelDown(generation, false);
    return;
  }
  if (tunnelStopAsked) {
    // Re-engaging starts DNS protection only if nothing else brings the tunnel up meanwhile.
    if (wasProtected) deps_.log->info("Protection", "Tunnel stopped as the application asked \u2014 re-engaging");
    reengage();
    return;
  }
  if (failedToComeUp || tunnelFailing_) {
    // Shown as the error with its retry, not as connecting, for as long as it keeps failing; the
    // reason is the tunnel system's to tell.
    if (!tunnelFailing_) {
      deps_.log->warn("Protection", "Tunnel stopped before it came up \u2014 retrying with back-off");
    }
    tunnelFailing_ = true;
    errorMessage = std::string(tunnelFailedMessage);
    statusMessage = "Failed: " + std::string(tunnelFailedMessage);
    extensionState = ExtensionState::error;
  }
  if (wasProtected) deps_.log->warn("Protection", "Tunnel disconnected unexpectedly \u2014 re-engaging");
  reengage();
}

void ProtectionManager::noteTunnelProblem(std::string problem) {
  platform::assert_main_actor("ProtectionManager.noteTunnelProblem");
  tunnelProblem_ = std::move(problem);
}

std::shared_ptr<platform::TunnelConnection> ProtectionManager::connectedSession() const {
  if (!tunnelManager) return nullptr;
  std::shared_ptr<platform::TunnelConnection> connection = tunnelManager->connection();
  if (!connection || !connection->isProviderSession() || connection->status() != TunnelStatus::connected) {
    return nullptr;
  }
  return connection;
}

void ProtectionManager::getExtensionState() {
  platform::assert_main_actor("ProtectionManager.getExtensionState");
  std::shared_ptr<platform::TunnelConnection> session = connectedSession();
  if (!session) return;
  std::weak_ptr<ProtectionManager> weak = weak_from_this();
  std::optional<platform::PlatformError> error = session->sendProviderMessage(
      platform::messageBytes(V2Constants::ProviderMessageExt::getExtensionState),
      [weak](std::optional<platform::Bytes> reply) {
        platform::main_loop().post([weak, reply = std::move(reply)] {
          if (auto self = weak.lock()) self->handleExtensionStateReply(reply);
        });
      });
  if (error) {
    deps_.log->warn("Protection", "getExtensionState threw: " + error->localizedDescription);
    askAgainUnanswered();
  }
}

void ProtectionManager::handleExtensionStateReply(const std::optional<platform::Bytes>& reply) {
  platform::assert_main_actor("ProtectionManager.handleExtensionStateReply");
  if (!reply) {
    askAgainUnanswered();
    return;
  }
  std::optional<std::string> text = platform::replyText(reply);
  if (!text || text->empty()) return;
  std::optional<ExtensionState> decoded = ExtensionState::fromRawValue(*text);
  if (!decoded) return;
  unansweredAsks_ = 0;
  const ExtensionState old = extensionState;
  const ExtensionState next = *decoded;
  std::shared_ptr<VpnAttempt> attempt;
  if (next == ExtensionState::protectedVpn) {
    attempt = removalUnderway ? nullptr : attemptOfReportedVpn();
    if (!attempt) {
      // The VPN of an attempt that has ended, before its tunnel stopped: its ending decided.
      deps_.log->info("VPN", "A VPN reported after its connect ended \u2014 ignored");
      return;
    }
  }
  extensionState = next;
  if (next == ExtensionState::protectedVpn) tunnelRunsVpn = true;
  // The extension keeps DNS protection but cannot run the VPN it was started with.
  if (next == ExtensionState::error && tunnelRunsVpn && !vpnReasonAsked_) askWhyVpnCannotStart();
  // The tunnel answers only once it has tried to steer the resolver.
  if (deps_.steersResolver && !resolverAsked_) askWhetherResolverSteered();
  if (next != old) {
    deps_.log->info("Protection",
                    "extensionState " + std::string(old.rawValue()) + " -> " + std::string(next.rawValue()));
    if (next == ExtensionState::captivePortal) {
      deps_.notifications->post(Notifications::captivePortal);
    } else if (next == ExtensionState::awaitingSetup) {
      notifySetupNeeded();
    }
    if (next != ExtensionState::awaitingSetup) {
      if (old == ExtensionState::awaitingSetup) deps_.notifications->remove(Notifications::setupReminderIdentifier);
      // The tunnel from before a connect's restart confirms nothing for that connect.
      if (next == ExtensionState::protectedVpn && attempt->tunnelStarted) {
        vpnConnectTimeoutTimer.cancel();
        vpnConnectTimeoutTimer = {};
        deps_.postConnectCheck->startPostConnectCheck();
      }
    }
  }
  if (isProtected) {
    // DNS protection runs again, or its return ended in the extension's error.
    if (next != ExtensionState::initializing && next != ExtensionState::protectedVpn) returningToDns = false;
    statusMessage = std::string(next.statusMessage());
    errorMessage = next == ExtensionState::error ? std::optional<std::string>(std::string(extensionErrorMessage))
                                                 : std::nullopt;
  }
  postStateChanged();
}

void ProtectionManager::askAgainUnanswered() {
  // Nothing else may ask again (the host announces only changes of its state): a lost answer would
  // leave the state unknown for as long as the tunnel runs.
  if (unansweredAsks_ >= unansweredAskLimit) return;
  ++unansweredAsks_;
  std::weak_ptr<ProtectionManager> weak = weak_from_this();
  platform::main_loop().post_after(unansweredAskInterval, [weak] {
    if (auto self = weak.lock()) self->getExtensionState();
  });
}

void ProtectionManager::withExtensionEvents(std::function<void(ProtectionManager&, const std::string&)> use) {
  std::weak_ptr<ProtectionManager> weak = weak_from_this();
  fetchExtensionEvents([weak, use = std::move(use)](std::string events) {
    platform::main_loop().post([weak, use, events = std::move(events)] {
      if (auto self = weak.lock()) use(*self, events);
    });
  });
}

void ProtectionManager::askWhyVpnCannotStart() {
  vpnReasonAsked_ = true;
  withExtensionEvents([](ProtectionManager& self, const std::string& events) {
    // The extension notes "vpn.unavailable" with its reason; the latest one counts.
    const std::string reason =
        lastEventMessage(events, "vpn.unavailable").value_or(std::string(vpnUnavailableFallback));
    self.deps_.log->error("VPN", reason);
    if (self.vpnCannotStart) self.vpnCannotStart(reason);
  });
}

void ProtectionManager::askWhetherResolverSteered() {
  resolverAsked_ = true;
  withExtensionEvents([](ProtectionManager& self, const std::string& events) {
    // The tunnel still filters what is sent to it, but the system does not send it anything:
    // the person must learn that this machine is not protected.
    // Each start of the host notes its own event (its boot time leads the line): a host that is
    // asked again without having started again, one taken over at launch say, is not told twice.
    const auto event = lastEvent(events, "resolver.unsteered");
    if (!event || event->line == self.unsteeredEventLogged_) return;
    self.unsteeredEventLogged_ = event->line;
    self.deps_.log->error("Tunnel", event->message());
  });
}

void ProtectionManager::installStatusObserver() {
  platform::assert_main_actor("ProtectionManager.installStatusObserver");
  statusObserver.reset();
  std::shared_ptr<platform::TunnelConnection> connection = tunnelManager ? tunnelManager->connection() : nullptr;
  if (!connection) return;
  std::weak_ptr<ProtectionManager> weak = weak_from_this();
  statusObserver = deps_.bus->add_observer(
      std::string(platform::vpnStatusDidChangeNotification), connection.get(), &platform::main_loop(),
      [weak](const platform::Notification&) {
        auto self = weak.lock();
        if (!self) return;
        self->updateStatus();
        const bool trusted = self->deps_.rootTrust->isTrustedLocally();
        if (self->lastRelayedWarningCaTrust != trusted) self->relayWarningCaTrust(trusted);
      });
}

}  // namespace norvale::app::protection
