// The tunnel host's side of the provider messages, and the extension state it reports.
//
//   "getExtensionState"          the state's name (below), UTF-8
//   "setWarningCaTrusted:true"   / ":false": the core's warning authority; no reply
//   "identityRejected"           the core's identity service learns that the server rejected
//                                the certificate; no reply
//   "getEvents"                  the recent event lines, UTF-8
//   anything else                no reply, no effect
//
// Extension state from the core's last apply_state: none yet "initializing"; Protected
// "protectedDoH" ("protectedVpn" while the VPN runs); PortalPassthrough "captivePortal";
// FailOpen "degradedNoNorvale"; Disabled "disabled"; NoInternet "noInternet"; AwaitingSetup
// "awaitingSetup". A VPN that was asked for and cannot run reports "error".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core_binding.h"
#include "support/support_log.h"
#include "tunnel/host_delegate.h"

namespace norvale::app::tunnel {

struct VpnCondition {
  bool requested = false;  // the start options carried a WireGuard configuration
  bool up = false;         // the WireGuard interface runs
};

std::string_view extensionStateName(std::optional<ProtectionState> state, VpnCondition vpn);

class HostMessages {
 public:
  struct Parts {
    std::shared_ptr<CoreBinding> core;
    std::shared_ptr<HostShellDelegate> delegate;
    VpnCondition vpn;
    support::SupportLogBuffer* log = nullptr;
  };
  explicit HostMessages(Parts parts) : parts_(std::move(parts)) {}

  std::string stateName() const { return std::string(extensionStateName(parts_.delegate->lastState(), parts_.vpn)); }
  std::optional<Bytes> handle(const Bytes& message) const;

 private:
  Parts parts_;
};

}  // namespace norvale::app::tunnel
