// VpnConnectRoad: the user's VPN connect, from the request to a started tunnel, and the ways back
// to DNS protection. It works on the protection controller's published VPN state (stage,
// isConnecting, errorMessage, extensionState) and its connect timer and task, and reports each
// step to the VPN session coordinator, which owns the tunnel once the post-connect check passed.
//
//   connectVpn(region)   a region the session would refuse is only told of (the stage failed, what
//                        runs left as it is); else intent on; connecting shown; the session told;
//                        a 30 s time-out armed; the connect task started (an earlier one is
//                        cancelled): keys (off the main loop) → configuration over the VPN API →
//                        configuration text → session → tunnel restarted with "wgConfig" → stage
//                        verifyingHandshake. Its exits:
//                        "Failed to generate VPN keys.", "VPN server did not provide any DNS
//                        servers.", "VPN configuration error: <message>", and after one enrollment
//                        attempt "Device not authorized for VPN. Please re-open the app to
//                        re-enroll."; each ends the session (userDisconnect) and shows stage failed
//                        with extension state error, leaving DNS protection as it was — unless
//                        the tunnel still runs the VPN from before a region change: that is
//                        stopped and DNS protection resumed. While DNS protection runs, the
//                        extension state stays what the extension reports: the failure is the
//                        VPN's, shown by its window, not the DNS protection's.
//                        A cancelled task ends silently wherever it is (its transfers answer with
//                        errors then): its canceller has taken the exit. A task overtaken by a
//                        newer connect runs on, but ends silently after its next step: no stage,
//                        text, session event, stored region or tunnel start of its own. Reports
//                        of the VPN before the connect restarted the tunnel come from the tunnel
//                        from before (a region change) and confirm nothing.
//   cannot start         the tunnel could not be started (its start refused, also after the
//                        tunnel before it stopped), the tunnel started ended before it was up
//                        (the tunnel host's reason), or the extension reports that it cannot run
//                        the VPN it was started with (its reason, from its events, logged in
//                        full): the connect ends failed at once with "VPN couldn’t start
//                        (<reason>). Reverted to DNS protection." (the reason said once, without
//                        the tools' output), the session ended, DNS protection resumed. Resuming
//                        DNS protection clears errorMessage; the progress window keeps showing
//                        the failure's text (vpnFailureText) until it closes or a connect starts.
//   time-out             only the newest timer acts: the task cancelled, the session ended, stage
//                        failed, DNS resumed. While the tunnel from before a region change still
//                        reports the VPN (no restart yet) it arms itself again instead, so that
//                        no stage is left without one.
//   cancelVpnConnect     the session ended, timer and task stopped, no stage, DNS resumed.
//                        While the tunnel runs a VPN (this connect's, or the one from before a
//                        region change), the time-out, Cancel and the failure exits stop it before
//                        DNS protection resumes: a start of DNS protection leaves a running tunnel
//                        as it is.
//   protection turned off  (Disable Protection, the removal at uninstall, through the protection
//                        controller's endVpnConnect) while a connect is under way: as Cancel, the
//                        session ended, timer and task stopped, and nothing the task started
//                        runs on (no configuration later starts a VPN); the stage failed with
//                        "VPN connection stopped because protection was turned off." and DNS
//                        protection left to the one who turned it off.
//   disconnectVpn        the session ended, "vpnWasConnected" off, no stage, the tunnel stopped and
//                        awaited (3 s), DNS resumed.
//   autoConnectVpnAtLaunch  reconnects a VPN in use within seven days when "vpnAutoConnect" is on
//                        and protection is wanted: a protection turned off stays off.
//   Each connect is a VPN attempt of the protection controller's (beginVpnAttempt), which ends the
//                        one before; every way out above ends it through endAttempt. Once it has
//                        ended, the tunnel's later reports of its VPN, a check started before, and
//                        its own steps from before change nothing.
// Main loop only. Tasks hold the controller and the road weakly.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core_policy.h"
#include "identity/client_cert_manager.h"
#include "platform/preferences.h"
#include "platform/task.h"
#include "protection/protection_manager.h"
#include "support/support_log.h"
#include "vpn/vpn_api_client.h"
#include "vpn/vpn_session_coordinator.h"
#include "vpn/wireguard_keys.h"

namespace norvale::app::vpn {

class VpnConnectRoad final : public std::enable_shared_from_this<VpnConnectRoad> {
 public:
  struct Parts {
    std::weak_ptr<protection::ProtectionManager> protection;
    std::shared_ptr<SharedVpnSessionCoordinator> session;
    std::shared_ptr<VpnApiClient> api;
    std::shared_ptr<WireGuardKeyManager> keys;
    std::shared_ptr<identity::ClientCertManager> certs;
    std::shared_ptr<const CorePolicy> core;
    platform::PreferencesStore& preferences;
    std::shared_ptr<const platform::Clocks> clocks;
    support::SupportLogBuffer& log;
  };

  static constexpr platform::Nanos connectTimeout = std::chrono::seconds(30);
  static constexpr std::chrono::seconds autoConnectWindow{604'800};
  static constexpr std::string_view fallbackRegion = "us-east-1";
  static constexpr std::string_view noKeysText = "Failed to generate VPN keys.";
  static constexpr std::string_view noDnsText = "VPN server did not provide any DNS servers.";
  static constexpr std::string_view configErrorPrefix = "VPN configuration error: ";
  static constexpr std::string_view unauthorizedText =
      "Device not authorized for VPN. Please re-open the app to re-enroll.";
  static constexpr std::string_view timedOutText = "VPN couldn\u2019t connect (timed out). Reverted to DNS protection.";
  static constexpr std::string_view protectionOffText = "VPN connection stopped because protection was turned off.";

  // Also tells the protection controller to hand it the extension's reason when the VPN cannot
  // start.
  static std::shared_ptr<VpnConnectRoad> create(Parts parts);
  // "VPN couldn’t start (<reason>). Reverted to DNS protection.": the reason without the tunnel's
  // own opening "the VPN cannot start: ", without parenthesised tool output and without a last
  // full stop.
  static std::string cannotStartText(std::string_view reason);

  void connectVpn(std::string region);
  void disconnectVpn();
  void cancelVpnConnect();
  void autoConnectVpnAtLaunch();

 private:
  using Weak = std::weak_ptr<VpnConnectRoad>;
  explicit VpnConnectRoad(Parts parts) : parts_(std::move(parts)) {}

  platform::Preferences suite() const;
  using Attempt = std::shared_ptr<protection::VpnAttempt>;
  void armVpnConnectTimeout(const std::string& region, const Attempt& attempt);
  void vpnConnectTimedOut(const std::string& region, const Attempt& attempt);
  // The one end of this road's attempts: the attempt ended, and the session told of the person's
  // disconnect.
  void endAttempt(protection::ProtectionManager& pm);
  // Ends the connect failed with `text`. DNS protection comes back when the tunnel runs a VPN, and
  // when nothing runs if `resumeWhenDown` or a start of DNS protection waited for this connect.
  void failVpnConnect(std::string_view text, bool resumeWhenDown = false);
  // Protection is being turned off: a connect under way ends as Cancel ends it, without resuming.
  void endForProtectionOff();
  // The connect awaiting its tunnel cannot have it: ends failed with the reason.
  void vpnCannotStart(const std::string& reason);
  // DNS protection back, if the user still wants it; first a VPN the tunnel runs is stopped
  // (quietly, up to 3 s).
  static void resumeDns(protection::ProtectionManager& pm, bool stopVpnFirst, std::string reason);
  // The protection controller, while `attempt` lasts.
  std::shared_ptr<protection::ProtectionManager> ownerFor(const Attempt& attempt) const;
  bool autoConnectStillWanted(protection::ProtectionManager& pm) const;
  static platform::Task<void> connectTask(Weak weak, std::string region, Attempt attempt);
  static platform::Task<void> disconnectTask(Weak weak, Attempt ended);

  Parts parts_;
  platform::SerialQueue keyQueue_{"com.norvale.v2.vpnkeys"};
};

}  // namespace norvale::app::vpn
