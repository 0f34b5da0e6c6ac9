// The two state types of the menu-bar interface.
//
// ExtensionState is what the tunnel extension reports about its DNS engine, by name: its answer
// to "getExtensionState" is the raw name of one case, and the same names appear in the
// environment report, so the raw names are a wire format and never change. Cases keep the
// extension's order (index 0-13), which the status item's and menu's tables use.
//
// DNSStatus is the status item's presentation state, computed on every refresh; it never leaves
// the process and has no text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace norvale::app::menubar {

class ExtensionState {
 public:
  enum Value : uint8_t {
    initializing,
    disabled,
    protectedDoH,
    protectedTraditional,
    protectedVpn,
    degradedDohFallback,
    degradedNoNorvale,
    noInternet,
    captivePortal,
    inFlight,
    awaitingSetup,
    error,
    vpnConflict,
    allResolversFailing,
  };
  static constexpr size_t caseCount = 14;

  constexpr ExtensionState(Value value) : value_(value) {}  // NOLINT: a case is a state
  constexpr operator Value() const { return value_; }      // NOLINT: for switch and ==

  // The case whose raw name equals `raw` exactly (case-sensitive, no trimming), else none.
  static std::optional<ExtensionState> fromRawValue(std::string_view raw);
  // Every case in order.
  static const ExtensionState (&allCases())[caseCount];

  std::string_view rawValue() const;
  // Protection is up: the two protected-DNS states, the VPN, and DoH falling back to
  // traditional DNS.
  bool isProtected() const;
  // Everything but `disabled`.
  bool isActive() const { return value_ != disabled; }
  // The one-line status text of the menu.
  std::string_view statusMessage() const;

 private:
  Value value_;
};

enum class DNSStatus : uint8_t {
  unknown,  // before the first refresh
  protected_,
  unprotected,
  compromised,
  recovering,
  networkInterference,
  temporarilyDisabled,
  offline,
};

}  // namespace norvale::app::menubar

template <>
struct std::hash<norvale::app::menubar::ExtensionState> {
  size_t operator()(norvale::app::menubar::ExtensionState s) const noexcept {
    return std::hash<std::string_view>()(s.rawValue());
  }
};
