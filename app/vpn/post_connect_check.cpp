#include "vpn/post_connect_check.h"

#include <algorithm>
#include <utility>

#include "v2_constants.h"

namespace norvale::app::vpn {

namespace {
constexpr std::string_view kComponent = "VPN";
}  // namespace

void PostConnectSentinel::startPostConnectCheck() {
  platform::assert_main_actor("PostConnectSentinel.startPostConnectCheck");
  auto protection = parts_.protection.lock();
  if (!protection) return;
  // The attempt whose VPN is reported: a check of an older one that still runs does not hold this
  // one's back, its result is dropped.
  std::shared_ptr<protection::VpnAttempt> attempt = protection->attemptOfReportedVpn();
  if (!attempt || attempt->checkRunning) return;
  attempt->checkRunning = true;
  platform::spawn(runTask(weak_from_this(), std::move(attempt)));
}

platform::Task<void> PostConnectSentinel::runTask(Weak weak, std::shared_ptr<protection::VpnAttempt> attempt) {
  auto self = weak.lock();
  if (!self) co_return;
  co_await self->runPostConnectSentinel(std::move(attempt));
}

platform::Task<bool> PostConnectSentinel::verifyTunnelConnectivity() {
  const platform::Preferences suite = parts_.preferences.open(V2Constants::appGroupIdentifier);
  const std::string ip = suite.string("vpnSentinelIp").value_or(std::string(defaultSentinelIp));
  const std::string host = suite.string("vpnSentinelHost").value_or(parts_.sentinelHost);
  const std::shared_ptr<platform::HostResolver> resolver = parts_.resolver;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    platform::OneShot<bool> resolvedFirst;
    platform::OneShot<std::vector<std::string>> resolved;
    resolver->resolve(host, [resolvedFirst, resolved](std::vector<std::string> addresses) {
      resolvedFirst.answer(true);
      resolved.answer(std::move(addresses));
    });
    const platform::TimerHandle timeout =
        platform::main_loop().post_after(attemptTimeout, [resolvedFirst] { resolvedFirst.answer(false); });
    const bool inTime = co_await resolvedFirst;
    timeout.cancel();
    // The resolution is never interrupted: a late one lengthens its attempt.
    const std::vector<std::string> addresses = co_await resolved;
    if (inTime && std::find(addresses.begin(), addresses.end(), ip) != addresses.end()) {
      parts_.log.info(kComponent, "Tunnel connectivity verified (attempt " + std::to_string(attempt) + ")");
      co_return true;
    }
    co_await platform::pause(pauseAfterFailure);
  }
  co_return false;
}

platform::Task<void> PostConnectSentinel::runPostConnectSentinel(std::shared_ptr<protection::VpnAttempt> attempt) {
  const bool passed = co_await verifyTunnelConnectivity();
  attempt->checkRunning = false;
  std::shared_ptr<protection::ProtectionManager> protection = parts_.protection.lock();
  if (!protection) co_return;
  using Stage = protection::ProtectionManager::VpnStage;
  if (protection->extensionState.get() != menubar::ExtensionState::protectedVpn) {
    // The tunnel left the VPN meanwhile: neither result applies.
  } else if (!protection->owns(attempt)) {
    // Its attempt ended (Disable, the removal, Cancel, Disconnect, a failure) or a newer one began
    // meanwhile: whoever ended it decided what the VPN and the window are now.
    parts_.log.info(kComponent, "Post-connect check of a connect that has ended \u2014 result dropped");
  } else if (passed) {
    parts_.log.info(kComponent, "Post-connect sentinel verified \u2014 declaring Connected");
    parts_.session->shared().interactiveTunnelUp();
    if (protection->vpnStage.get()) protection->setVpnStage(Stage::connected);
    const platform::Preferences suite = parts_.preferences.open(V2Constants::appGroupIdentifier);
    suite.set(V2Constants::DefaultsKeys::vpnWasConnected, true);
    suite.set(V2Constants::DefaultsKeys::vpnLastConnectedAt, parts_.clocks->wall_now());
  } else {
    parts_.log.error(kComponent,
                     "Post-connect sentinel failed \u2014 WireGuard handshake was up but DNS did not resolve through "
                     "the tunnel; reverting to DNS-only");
    if (protection->vpnStage.get()) {
      protection->errorMessage = std::string(failureText);
      protection->setVpnStage(Stage::failed);
    }
    protection->endVpnAttempt();
    protection->beginReturnToDns();
    platform::Task<void> stop = protection->stopTunnelQuietly(3);
    const std::weak_ptr<protection::ProtectionManager> weakProtection = protection;
    protection.reset();
    co_await std::move(stop);
    protection = weakProtection.lock();
    if (!protection) co_return;
    // Retry (a newer attempt) while the tunnel stopped: the session and the tunnel are that
    // attempt's now.
    if (protection->vpnAttempt != attempt) {
      parts_.log.info(kComponent, "A newer VPN connect began while the failed one stopped \u2014 left to it");
      co_return;
    }
    parts_.session->shared().userDisconnect();
    protection->resumeIfIntended("VPN sentinel failed");
  }
}

}  // namespace norvale::app::vpn
