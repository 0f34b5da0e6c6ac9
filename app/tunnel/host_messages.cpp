/*
 * Maps the core's last protection state and the VPN condition to the name the host reports, and
 * answers provider messages by comparing the whole message text with each known command. Only the
 * state and event requests get a reply; every other message returns nullopt, with or without an
 * effect on the core.
 */
#include "tunnel/host_messages.h"

#include "platform/bytes.h"
#include "v2_constants.h"

namespace norvale::app::tunnel {

std::string_view extensionStateName(std::optional<ProtectionState> state, VpnCondition vpn) {
  // This check comes before the state check, so a failed VPN reports "error" even before the
  // core's first state arrives.
  if (vpn.requested && !vpn.up) return "error";
  if (!state) return "initializing";
  switch (*state) {
    case ProtectionState::protected_: return vpn.up ? "protectedVpn" : "protectedDoH";
    case ProtectionState::portalPassthrough: return "captivePortal";
    case ProtectionState::failOpen: return "degradedNoNorvale";
    case ProtectionState::disabled: return "disabled";
    case ProtectionState::noInternet: return "noInternet";
    case ProtectionState::awaitingSetup: return "awaitingSetup";
  }
  // Every enumerator returns above, so only a value outside them reaches this line.
  return "error";
}

std::optional<Bytes> HostMessages::handle(const Bytes& message) const {
  // The match is exact, with no trimming: "getEvents\n" is an unknown message and gets no reply.
  const std::string text(message.begin(), message.end());
  if (text == V2Constants::ProviderMessageExt::getExtensionState) return platform::bytes_of(stateName());
  if (text == V2Constants::ProviderMessage::getEvents) return platform::bytes_of(parts_.delegate->eventsText());
  if (text == V2Constants::ProviderMessageExt::identityRejected) {
    parts_.core->identityNoteServerRejected();
    if (parts_.log) parts_.log->info("Tunnel", "the server rejected the certificate; the core recovers");
    return std::nullopt;
  }
  constexpr std::string_view trustPrefix = V2Constants::ProviderMessageExt::setWarningCaTrustedPrefix;
  if (text.starts_with(trustPrefix)) {
    const std::string_view value = std::string_view(text).substr(trustPrefix.size());
    // A value other than exactly "true" or "false" after the prefix changes nothing, and the
    // message still gets no reply.
    if (value == "true" || value == "false") parts_.core->setWarningCaTrusted(value == "true");
  }
  return std::nullopt;
}

}  // namespace norvale::app::tunnel
