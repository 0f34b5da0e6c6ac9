// VpnSessionCoordinator: the application's single VPN session coordinator. It owns the session's
// driver and everything that touches the rest of the application: the events the interactive
// connect road and the post-connect check report, the tick timer, the network-path monitor, and —
// through its private Host — the core's actions, carried out with the protection controller, the
// VPN API client and the WireGuard keys.
//
// Events it submits (a generation is always the driver's current one when the event is built,
// except the "tunnel_down" of a bring-up without configuration, which takes the action's):
//   userConnect(region)            "user_connect"; the interactive road owns dialing from here
//   interactiveConfigFetched(...)  keeps the WireGuard text; "config_fetched"
//   interactiveTunnelUp()          the road hands dialing to the core's actions; "tunnel_up"
//   userDisconnect()               "user_disconnect", returning once that step has run
//   tunnelDown(generation, expected)  "tunnel_down" (the protection controller's drop handling)
//   configFailed(generation, status)  "config_failed" (status -1, or 401 after an enrollment)
// While the interactive road owns dialing, the core's FetchConfig, BringUpTunnel, TearDownTunnel
// and ResumeDnsProtection are not carried out; ticks, network waits and terminal reports always
// are. interactiveTunnelUp() ends that ownership, and so does a terminal report: the core has
// ended the road's dial, or refused the change it asked for while the session keeps its VPN (the
// protection controller's handleRefusedVpnChange), whose redials are then the session's again. A
// BringUpTunnel is a VPN attempt of its own (the protection controller's bringUpVpnTunnel); a
// ResumeDnsProtection ends the session's attempt before DNS protection comes back, and a terminal
// report ends it too.
//
// The tick: one main-loop timer for the answer's next due time (boot-clock milliseconds); the same
// due time again keeps it, none cancels it, a past one fires at once. The path monitor runs from an
// "AwaitNetwork" (or a restored session that awaits the network) to the first satisfied path,
// which sends "network_changed"; a report of a monitor that has since been replaced is dropped.
//
// Creation restores a stored session ("tick" right away) and, when it awaits the network, starts
// the monitor. The coordinator is made on first use: SharedVpnSessionCoordinator is the protection
// controller's link that makes it when first asked.
//
// Main loop only, except where a method says otherwise. The host holds the coordinator by a plain
// pointer (the coordinator owns it); timer, monitor and task callbacks hold it weakly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core_policy.h"
#include "identity/client_cert_manager.h"
#include "platform/runtime.h"
#include "platform/task.h"
#include "protection/neighbours.h"
#include "protection/protection_manager.h"
#include "support/support_log.h"
#include "vpn/vpn_api_client.h"
#include "vpn/vpn_session_driver.h"
#include "vpn/wireguard_keys.h"

namespace norvale::app::vpn {

// A monitor of the network path (the platform's path monitor, adapted by the composition root).
class NetworkPathMonitor {
 public:
  using Handler = std::function<void(bool satisfied)>;
  virtual ~NetworkPathMonitor() = default;
  // Calls `handler` on `queue` with each path the system reports, the current one first.
  virtual void start(platform::Executor& queue, Handler handler) = 0;
  // No handler call starts afterwards.
  virtual void cancel() = 0;
};

class VpnSessionCoordinator final : public protection::VpnSessionLink,
                                    public std::enable_shared_from_this<VpnSessionCoordinator> {
 public:
  struct Parts {
    std::weak_ptr<protection::ProtectionManager> protection;
    std::shared_ptr<VpnApiClient> api;
    std::shared_ptr<WireGuardKeyManager> keys;
    std::shared_ptr<identity::ClientCertManager> certs;  // renews a refused enrollment
    std::shared_ptr<const CorePolicy> core;
    // The app-group container, home of "vpn_session.json"; none: sessions in memory only.
    std::optional<std::filesystem::path> container;
    std::shared_ptr<const platform::Clocks> clocks;  // the boot clock of `now`
    // A new monitor for each wait; empty: the network counts as usable at once.
    std::function<std::shared_ptr<NetworkPathMonitor>()> makePathMonitor;
    support::SupportLogBuffer& log;
  };

  static constexpr std::string_view monitorQueueLabel = "com.norvale.v2.vpnsession.netmon";
  static constexpr std::string_view resumeReason = "vpnsm session";

  static std::shared_ptr<VpnSessionCoordinator> create(Parts parts);
  ~VpnSessionCoordinator() override;
  VpnSessionCoordinator(const VpnSessionCoordinator&) = delete;
  VpnSessionCoordinator& operator=(const VpnSessionCoordinator&) = delete;

  // ---- the interactive road and the post-connect check
  void userConnect(std::string region);
  // `wgConfig` is the WireGuard text (a secret); `keepaliveSecs` already clamped to 0…2^32-1.
  void interactiveConfigFetched(std::string wgConfig, uint32_t keepaliveSecs, bool hasDnsServers);
  void userDisconnect();
  void interactiveTunnelUp();

  // ---- the protection controller's link (VpnSessionLink)
  std::string driverState() override;
  uint64_t driverGeneration() override;
  void tunnelDown(uint64_t generation, bool expected) override;

  void configFailed(uint64_t generation, int32_t status);

  // ---- what tests and the road read
  VpnSessionDriver& driver() { return *driver_; }
  bool interactiveOwnsActions() const { return interactiveOwnsActions_; }
  const std::string& lastRegion() const { return lastRegion_; }
  // The text a bring-up starts the tunnel with (a secret: for the road and tests, never to log).
  const std::optional<std::string>& lastWgConfig() const { return lastWgConfig_; }
  // The tick is armed and has not fired.
  bool tickPending() const { return tickTimer_ && tickTimer_->pending(); }
  std::optional<int64_t> lastArmedDueMs() const { return lastArmedDueMs_; }
  bool pathMonitorRunning() const { return pathMonitor_ != nullptr; }

  // The keep-alive seconds an event carries: clamped to 0 … 4,294,967,295.
  static uint32_t clampKeepalive(int64_t seconds);

 private:
  class Host;
  using Weak = std::weak_ptr<VpnSessionCoordinator>;

  explicit VpnSessionCoordinator(Parts parts);
  void start();
  void submit(nlohmann::json event);
  int64_t nowMs() const;

  // The host's operations.
  void fetchConfig(uint64_t generation, std::string region);
  void bringUpTunnel(uint64_t generation);
  void tearDownTunnel(uint64_t generation);
  void resumeDnsProtection(uint64_t generation);
  void armTick(std::optional<int64_t> dueMs);
  void startPathMonitor();
  void reportTerminal(uint64_t generation, const std::string& reason);

  static platform::Task<void> fetchTask(Weak weak, std::string region);
  static platform::Task<void> bringUpTask(Weak weak, uint64_t generation);
  static platform::Task<void> tearDownTask(Weak weak);

  Parts parts_;
  platform::SerialQueue monitorQueue_;
  std::shared_ptr<Host> host_;
  std::unique_ptr<VpnSessionDriver> driver_;
  std::string lastRegion_;
  std::optional<std::string> lastWgConfig_;  // a secret: never logged
  std::optional<platform::TimerHandle> tickTimer_;
  std::shared_ptr<NetworkPathMonitor> pathMonitor_;
  bool interactiveOwnsActions_ = false;
  int64_t monitorEpoch_ = 0;
  std::optional<int64_t> lastArmedDueMs_;
};

// The protection controller's link to the VPN session: makes the coordinator when first asked
// (reading the driver's state or generation, a drop, or any VPN connect or disconnect), with the
// parts `parts` gives then.
class SharedVpnSessionCoordinator final : public protection::VpnSessionLink {
 public:
  explicit SharedVpnSessionCoordinator(std::function<VpnSessionCoordinator::Parts()> parts)
      : parts_(std::move(parts)) {}
  // Main loop only.
  VpnSessionCoordinator& shared();
  bool created() const { return coordinator_ != nullptr; }

  std::string driverState() override { return shared().driverState(); }
  uint64_t driverGeneration() override { return shared().driverGeneration(); }
  void tunnelDown(uint64_t generation, bool expected) override { shared().tunnelDown(generation, expected); }

 private:
  std::function<VpnSessionCoordinator::Parts()> parts_;
  std::shared_ptr<VpnSessionCoordinator> coordinator_;
};

}  // namespace norvale::app::vpn
