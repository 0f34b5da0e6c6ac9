#include "vpn/vpn_session_coordinator.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core_binding.h"

namespace norvale::app::vpn {

using nlohmann::json;

// Hands the driver's actions to the coordinator; owned by it, so the plain pointer never dangles.
class VpnSessionCoordinator::Host final : public VpnSessionHost {
 public:
  explicit Host(VpnSessionCoordinator* c) : c_(c) {}
  void fetchConfig(uint64_t generation, std::string region) override { c_->fetchConfig(generation, std::move(region)); }
  void bringUpTunnel(uint64_t generation) override { c_->bringUpTunnel(generation); }
  void tearDownTunnel(uint64_t generation) override { c_->tearDownTunnel(generation); }
  void resumeDnsProtection(uint64_t generation) override { c_->resumeDnsProtection(generation); }
  void armTick(std::optional<int64_t> dueMs) override { c_->armTick(dueMs); }
  void awaitNetwork() override { c_->startPathMonitor(); }
  void reportTerminal(uint64_t generation, std::string reason) override { c_->reportTerminal(generation, reason); }

 private:
  VpnSessionCoordinator* c_;
};

std::shared_ptr<VpnSessionCoordinator> VpnSessionCoordinator::create(Parts parts) {
  platform::assert_main_actor("VpnSessionCoordinator.create");
  std::shared_ptr<VpnSessionCoordinator> coordinator(new VpnSessionCoordinator(std::move(parts)));
  coordinator->start();
  return coordinator;
}

VpnSessionCoordinator::VpnSessionCoordinator(Parts parts)
    : parts_(std::move(parts)), monitorQueue_(std::string(monitorQueueLabel)), host_(std::make_shared<Host>(this)) {
  VpnSessionDriver::Parts driverParts{
      .host = host_,
      .storage = VpnSessionDriver::sessionFile(parts_.container),
      .now = [clocks = parts_.clocks] { return static_cast<int64_t>(ShellBootClock::nowMs(*clocks)); },
      .core = parts_.core,
      .log = parts_.log,
  };
  driver_ = std::make_unique<VpnSessionDriver>(std::move(driverParts));
}

VpnSessionCoordinator::~VpnSessionCoordinator() {
  if (tickTimer_) tickTimer_->cancel();
  if (pathMonitor_) pathMonitor_->cancel();
  driver_.reset();  // before the host it calls
}

void VpnSessionCoordinator::start() {
  driver_->restoreSession();
  // A restored session that waits for the network needs the monitor that was running before.
  platform::main_loop().post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->driver_->awaitingNetwork()) self->startPathMonitor();
  });
}

int64_t VpnSessionCoordinator::nowMs() const { return static_cast<int64_t>(ShellBootClock::nowMs(*parts_.clocks)); }

void VpnSessionCoordinator::submit(json event) { driver_->submit(std::move(event)); }

uint32_t VpnSessionCoordinator::clampKeepalive(int64_t seconds) {
  return static_cast<uint32_t>(std::clamp<int64_t>(seconds, 0, std::numeric_limits<uint32_t>::max()));
}

// ---- events

void VpnSessionCoordinator::userConnect(std::string region) {
  platform::assert_main_actor("VpnSessionCoordinator.userConnect");
  lastRegion_ = region;
  interactiveOwnsActions_ = true;
  submit(json{{"kind", "user_connect"}, {"region", std::move(region)}});
}

void VpnSessionCoordinator::interactiveConfigFetched(std::string wgConfig, uint32_t keepaliveSecs,
                                                     bool hasDnsServers) {
  platform::assert_main_actor("VpnSessionCoordinator.interactiveConfigFetched");
  lastWgConfig_ = std::move(wgConfig);
  submit(json{{"kind", "config_fetched"},
              {"generation", driverGeneration()},
              {"has_dns_servers", hasDnsServers},
              {"has_endpoint", true},
              {"keepalive_secs", keepaliveSecs}});
}

void VpnSessionCoordinator::userDisconnect() {
  platform::assert_main_actor("VpnSessionCoordinator.userDisconnect");
  submit(json{{"kind", "user_disconnect"}});
  driver_->waitForSteps();
}

void VpnSessionCoordinator::interactiveTunnelUp() {
  platform::assert_main_actor("VpnSessionCoordinator.interactiveTunnelUp");
  interactiveOwnsActions_ = false;
  submit(json{{"kind", "tunnel_up"}, {"generation", driverGeneration()}});
}

std::string VpnSessionCoordinator::driverState() { return driver_->state(); }

uint64_t VpnSessionCoordinator::driverGeneration() { return driver_->generation(); }

void VpnSessionCoordinator::tunnelDown(uint64_t generation, bool expected) {
  submit(json{{"kind", "tunnel_down"}, {"generation", generation}, {"expected", expected}});
}

void VpnSessionCoordinator::configFailed(uint64_t generation, int32_t status) {
  submit(json{{"kind", "config_failed"}, {"generation", generation}, {"status", status}});
}

// ---- the core's actions

void VpnSessionCoordinator::fetchConfig(uint64_t /*generation*/, std::string region) {
  if (interactiveOwnsActions_) return;
  platform::spawn(fetchTask(weak_from_this(), std::move(region)));
}

platform::Task<void> VpnSessionCoordinator::fetchTask(Weak weak, std::string region) {
  std::shared_ptr<VpnApiClient> api;
  std::optional<WireGuardKeyManager::Keypair> keys;
  {
    auto self = weak.lock();
    if (!self) co_return;
    if (region.empty()) region = self->lastRegion_;
    keys = self->parts_.keys->ensureKeypair();
    if (!keys) {
      self->configFailed(self->driverGeneration(), -1);
      co_return;
    }
    api = self->parts_.api;
  }
  const ConfigResult result = co_await api->requestConfig(keys->publicKey, region);
  if (result.kind == ConfigResult::Kind::unauthorized) {
    std::shared_ptr<identity::ClientCertManager> certs;
    if (auto self = weak.lock()) certs = self->parts_.certs;
    if (certs) (void)co_await certs->ensureEnrolled();
  }
  auto self = weak.lock();
  if (!self) co_return;
  switch (result.kind) {
    case ConfigResult::Kind::success: {
      const VpnConfig& config = *result.config;
      const bool hasDnsServers = !config.dnsServers.empty();
      // Without DNS servers the core ends the session; the text it would need is kept as it was.
      if (hasDnsServers) self->lastWgConfig_ = buildWireGuardConfig(keys->privateKey, config);
      self->submit(json{{"kind", "config_fetched"},
                        {"generation", self->driverGeneration()},
                        {"has_dns_servers", hasDnsServers},
                        {"has_endpoint", true},
                        {"keepalive_secs", clampKeepalive(config.persistentKeepalive)}});
      break;
    }
    case ConfigResult::Kind::error:
      self->configFailed(self->driverGeneration(), -1);
      break;
    case ConfigResult::Kind::unauthorized:
      // The core answers with its one certificate retry.
      self->configFailed(self->driverGeneration(), 401);
      break;
  }
}

void VpnSessionCoordinator::bringUpTunnel(uint64_t generation) {
  if (interactiveOwnsActions_) return;
  // Asked by a session step that a later one (a disconnect, a new connect) has overtaken.
  if (generation != driverGeneration()) return;
  platform::spawn(bringUpTask(weak_from_this(), generation));
}

platform::Task<void> VpnSessionCoordinator::bringUpTask(Weak weak, uint64_t generation) {
  std::optional<platform::Task<void>> bringUp;
  {
    auto self = weak.lock();
    if (!self) co_return;
    if (!self->lastWgConfig_) {
      self->tunnelDown(generation, false);  // the core answers with a redial
      co_return;
    }
    std::shared_ptr<protection::ProtectionManager> protection = self->parts_.protection.lock();
    if (!protection) co_return;
    bringUp.emplace(protection->bringUpVpnTunnel(*self->lastWgConfig_));
  }
  co_await std::move(*bringUp);
}

void VpnSessionCoordinator::tearDownTunnel(uint64_t /*generation*/) {
  if (interactiveOwnsActions_) return;
  platform::spawn(tearDownTask(weak_from_this()));
}

platform::Task<void> VpnSessionCoordinator::tearDownTask(Weak weak) {
  std::shared_ptr<protection::ProtectionManager> protection;
  {
    auto self = weak.lock();
    if (!self) co_return;
    protection = self->parts_.protection.lock();
  }
  if (!protection) co_return;
  // The status handling must not take this stop for a drop.
  platform::Task<void> stop = protection->stopTunnelQuietly(3);
  protection.reset();
  co_await std::move(stop);
}

void VpnSessionCoordinator::resumeDnsProtection(uint64_t /*generation*/) {
  if (interactiveOwnsActions_) return;
  auto protection = parts_.protection.lock();
  if (!protection) return;
  // The session gives its VPN up, for now (a redial later is an attempt of its own) or for good: a
  // bring-up of its own still waiting for the tunnel starts nothing.
  protection->endVpnAttempt();
  protection->resumeIfIntended(resumeReason);
}

void VpnSessionCoordinator::reportTerminal(uint64_t generation, const std::string& reason) {
  // The core emits ResumeDnsProtection before the report; this only tells the user. The end of a
  // session that a disconnect or a new connect has overtaken is not told over what they show.
  if (generation != driverGeneration()) return;
  // The report ends the road's dial either way: from here on the session's own actions are carried
  // out (a redial of the VPN it keeps, after a refusal).
  interactiveOwnsActions_ = false;
  auto protection = parts_.protection.lock();
  if (!protection) return;
  const std::string state = driverState();
  if (state != "Failed" && state != "Idle") {
    // Not an end: the session refused only the change asked of it (a region it cannot use) and
    // keeps the VPN it has.
    protection->handleRefusedVpnChange(lastRegion_);
    return;
  }
  protection->handleSessionTerminal(reason);
}

void VpnSessionCoordinator::armTick(std::optional<int64_t> dueMs) {
  platform::assert_main_actor("VpnSessionCoordinator.armTick");
  if (!dueMs) {
    if (!lastArmedDueMs_) return;
    lastArmedDueMs_.reset();
    if (tickTimer_) tickTimer_->cancel();
    tickTimer_.reset();
    return;
  }
  // A timer that has already fired keeps nothing armed, so the same due time arms a new one.
  if (dueMs == lastArmedDueMs_ && tickTimer_ && tickTimer_->pending()) return;
  lastArmedDueMs_ = dueMs;
  if (tickTimer_) tickTimer_->cancel();
  const int64_t delayMs = std::max<int64_t>(0, *dueMs - nowMs());
  tickTimer_ = platform::main_loop().post_after(std::chrono::milliseconds(delayMs), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->submit(json{{"kind", "tick"}});
  });
}

void VpnSessionCoordinator::startPathMonitor() {
  platform::assert_main_actor("VpnSessionCoordinator.startPathMonitor");
  if (tickTimer_) tickTimer_->cancel();
  tickTimer_.reset();  // lastArmedDueMs_ keeps its value
  if (pathMonitor_) pathMonitor_->cancel();
  pathMonitor_ = parts_.makePathMonitor ? parts_.makePathMonitor() : nullptr;
  const int64_t epoch = ++monitorEpoch_;
  if (!pathMonitor_) {
    // Nothing can watch the path here: take it as usable rather than wait forever.
    submit(json{{"kind", "network_changed"}, {"validated", true}});
    return;
  }
  std::weak_ptr<NetworkPathMonitor> weakMonitor = pathMonitor_;
  pathMonitor_->start(monitorQueue_, [weakMonitor, weak = weak_from_this(), epoch](bool satisfied) {
    if (!satisfied) return;
    if (auto monitor = weakMonitor.lock()) monitor->cancel();
    platform::main_loop().post([weak, epoch] {
      auto self = weak.lock();
      if (!self || self->monitorEpoch_ != epoch) return;  // a monitor that has been replaced
      self->pathMonitor_.reset();
      self->submit(json{{"kind", "network_changed"}, {"validated", true}});
    });
  });
}

// ---- the shared instance

VpnSessionCoordinator& SharedVpnSessionCoordinator::shared() {
  platform::assert_main_actor("SharedVpnSessionCoordinator.shared");
  if (!coordinator_) coordinator_ = VpnSessionCoordinator::create(parts_());
  return *coordinator_;
}

}  // namespace norvale::app::vpn
