// PostConnectSentinel: the check that a VPN tunnel the extension reports as up also resolves
// names. When the extension's state becomes "protectedVpn" the protection controller starts it;
// it resolves the sentinel host (suite "vpnSentinelHost", else the deployment's) through the
// system resolver and expects the sentinel address (suite "vpnSentinelIp", compared as text)
// among the answers.
//
//   verifyTunnelConnectivity  up to 5 attempts; each races the resolution against 3 s but always
//                             waits for the resolution to end; a 1 s pause follows every attempt
//                             that did not find the address (the fifth too).
//   runPostConnectSentinel    applies the result, unless the extension has left "protectedVpn"
//                             meanwhile or the attempt it verifies has ended (Disable, the
//                             removal, Cancel, Disconnect, a failure, a newer attempt):
//                             passed — the session is told the tunnel is up, stage connected (if
//                             a stage is set), "vpnWasConnected" and "vpnLastConnectedAt" stored;
//                             failed — the failure text and stage failed (if a stage is set), the
//                             attempt ended (its connect task cancelled), the tunnel stopped and
//                             awaited (3 s), then, unless a newer attempt began meanwhile (Retry),
//                             the session ended and DNS protection resumed.
// One check at a time for each VPN attempt: one asked for while the same attempt's check runs does
// nothing; a newer attempt's check runs at once, whatever an older one still does. Main loop only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/host_resolver.h"
#include "platform/preferences.h"
#include "platform/task.h"
#include "protection/neighbours.h"
#include "protection/protection_manager.h"
#include "support/support_log.h"
#include "v2_constants.h"
#include "vpn/vpn_session_coordinator.h"

namespace norvale::app::vpn {

class PostConnectSentinel final : public protection::PostConnectCheck,
                                  public std::enable_shared_from_this<PostConnectSentinel> {
 public:
  struct Parts {
    std::weak_ptr<protection::ProtectionManager> protection;
    std::shared_ptr<SharedVpnSessionCoordinator> session;
    std::shared_ptr<platform::HostResolver> resolver;
    platform::PreferencesStore& preferences;
    std::shared_ptr<const platform::Clocks> clocks;  // the wall clock of "vpnLastConnectedAt"
    support::SupportLogBuffer& log;
    // Resolved when the suite has no "vpnSentinelHost": the deployment's.
    std::string sentinelHost = DeploymentSettings().vpnSentinelHost;
  };

  static constexpr int attempts = 5;
  static constexpr platform::Nanos attemptTimeout = std::chrono::seconds(3);
  static constexpr platform::Nanos pauseAfterFailure = std::chrono::seconds(1);
  static constexpr std::string_view defaultSentinelIp = "127.0.0.254";
  static constexpr std::string_view failureText = "VPN couldn't verify a secure connection. Reverted to DNS protection.";

  static std::shared_ptr<PostConnectSentinel> create(Parts parts) {
    return std::shared_ptr<PostConnectSentinel>(new PostConnectSentinel(std::move(parts)));
  }

  void startPostConnectCheck() override;
  platform::Task<bool> verifyTunnelConnectivity();
  // Verifies the VPN of `attempt`, which the check runs for (its checkRunning set).
  platform::Task<void> runPostConnectSentinel(std::shared_ptr<protection::VpnAttempt> attempt);

 private:
  explicit PostConnectSentinel(Parts parts) : parts_(std::move(parts)) {}
  using Weak = std::weak_ptr<PostConnectSentinel>;
  static platform::Task<void> runTask(Weak weak, std::shared_ptr<protection::VpnAttempt> attempt);

  Parts parts_;
};

}  // namespace norvale::app::vpn
