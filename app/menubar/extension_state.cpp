/*
 * Maps each extension state to its raw wire name, its protected flag and its menu text through one
 * table indexed by the case's numeric value. A parallel array of cases serves lookups by name and
 * allCases().
 */
#include "menubar/extension_state.h"

#include <array>

namespace norvale::app::menubar {

namespace {

// One row per case: the raw name, whether the case counts as protected, and the status message.
struct Row {
  std::string_view raw;
  bool isProtected;
  std::string_view message;
};

// In case order. The dash is the em dash (U+2014); "..." is three full stops.
constexpr std::array<Row, ExtensionState::caseCount> kRows{{
    {"initializing", false, "Starting protection..."},
    {"disabled", false, "Tap to enable DNS protection"},
    {"protectedDoH", true, "DNS protection is active (DoH)"},
    {"protectedTraditional", true, "DNS protection is active (Traditional)"},
    {"protectedVpn", true, "VPN protection is active"},
    {"degradedDohFallback", true, "Protected (DoH unavailable \u2014 using Traditional DNS)"},
    {"degradedNoNorvale", false, "Degraded \u2014 using public DNS (Norvale unavailable)"},
    {"noInternet", false, "Your internet connection is not available. Protection will resume when connected."},
    {"captivePortal", false, "Captive portal detected \u2014 protection paused for login"},
    {"inFlight", false, "In-flight WiFi detected \u2014 using router DNS"},
    {"awaitingSetup", false, "Setup needed \u2014 install the Norvale security certificate"},
    {"error", false, "DNS protection error"},
    {"vpnConflict", false, "Another VPN is active \u2014 protection paused"},
    {"allResolversFailing", false, "DNS resolution issues detected \u2014 recovering..."},
}};

// Must list the cases in the same order as kRows, because fromRawValue returns the kAll entry at
// the index where a row's name matched.
constexpr ExtensionState kAll[ExtensionState::caseCount] = {
    ExtensionState::initializing,       ExtensionState::disabled,          ExtensionState::protectedDoH,
    ExtensionState::protectedTraditional, ExtensionState::protectedVpn,    ExtensionState::degradedDohFallback,
    ExtensionState::degradedNoNorvale,  ExtensionState::noInternet,        ExtensionState::captivePortal,
    ExtensionState::inFlight,           ExtensionState::awaitingSetup,     ExtensionState::error,
    ExtensionState::vpnConflict,        ExtensionState::allResolversFailing,
};

}  // namespace

std::optional<ExtensionState> ExtensionState::fromRawValue(std::string_view raw) {
  // A linear scan over the 14 rows. For example, "protectedVpn" matches row 4 and returns kAll[4],
  // while "ProtectedVpn" or a name with spaces matches no row.
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].raw == raw) return kAll[i];
  }
  return std::nullopt;
}

const ExtensionState (&ExtensionState::allCases())[caseCount] { return kAll; }

// value_ comes from a Value case, 0 to 13, and indexes kRows directly; the two lookups below index
// the table the same way.
std::string_view ExtensionState::rawValue() const { return kRows[value_].raw; }

bool ExtensionState::isProtected() const { return kRows[value_].isProtected; }

std::string_view ExtensionState::statusMessage() const { return kRows[value_].message; }

}  // namespace norvale::app::menubar
