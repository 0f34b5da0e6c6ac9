/*
 * Checks ExtensionState's cases against one table in the extension's order. For each case it
 * checks the index, the raw name, a round trip through parsing, the protected and active flags and
 * the status message. A hash set confirms that all cases are distinct. The second test checks that
 * parsing accepts only the exact raw name, rejecting other letter cases, surrounding white space,
 * empty text, unknown names and a trailing NUL.
 */
#include "menubar/extension_state.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace norvale::app::menubar {
namespace {

TEST(ExtensionStateTest, EveryCaseWithItsNameFlagsAndText) {
  struct Row {
    std::string_view raw;
    bool isProtected;
    bool isActive;
    std::string_view message;
  };
  // In the extension's order: the index is the case index the menu tables use.
  const Row rows[] = {
      {"initializing", false, true, "Starting protection..."},
      {"disabled", false, false, "Tap to enable DNS protection"},
      {"protectedDoH", true, true, "DNS protection is active (DoH)"},
      {"protectedTraditional", true, true, "DNS protection is active (Traditional)"},
      {"protectedVpn", true, true, "VPN protection is active"},
      {"degradedDohFallback", true, true, "Protected (DoH unavailable \u2014 using Traditional DNS)"},
      {"degradedNoNorvale", false, true, "Degraded \u2014 using public DNS (Norvale unavailable)"},
      {"noInternet", false, true, "Your internet connection is not available. Protection will resume when connected."},
      {"captivePortal", false, true, "Captive portal detected \u2014 protection paused for login"},
      {"inFlight", false, true, "In-flight WiFi detected \u2014 using router DNS"},
      {"awaitingSetup", false, true, "Setup needed \u2014 install the Norvale security certificate"},
      {"error", false, true, "DNS protection error"},
      {"vpnConflict", false, true, "Another VPN is active \u2014 protection paused"},
      {"allResolversFailing", false, true, "DNS resolution issues detected \u2014 recovering..."},
  };
  // Ties the table length to caseCount at compile time, so adding a case fails the build until a
  // row is added.
  static_assert(std::size(rows) == ExtensionState::caseCount);
  std::unordered_set<ExtensionState> seen;
  for (size_t i = 0; i < ExtensionState::caseCount; ++i) {
    const ExtensionState state = ExtensionState::allCases()[i];
    SCOPED_TRACE(std::string(rows[i].raw));
    // A case's Value is its position in allCases, the index the menu tables rely on.
    EXPECT_EQ(static_cast<size_t>(ExtensionState::Value(state)), i);
    EXPECT_EQ(state.rawValue(), rows[i].raw);
    EXPECT_EQ(ExtensionState::fromRawValue(rows[i].raw), state);
    EXPECT_EQ(state.isProtected(), rows[i].isProtected);
    EXPECT_EQ(state.isActive(), rows[i].isActive);
    EXPECT_EQ(state.statusMessage(), rows[i].message);
    seen.insert(state);
  }
  // Every case was inserted, so a smaller set would mean two cases compare equal.
  EXPECT_EQ(seen.size(), ExtensionState::caseCount);
}

TEST(ExtensionStateTest, ParsingTakesOnlyTheExactName) {
  for (std::string_view text : {"ProtectedDoH", "protecteddoh", "PROTECTEDDOH", " protectedDoH", "protectedDoH ",
                                "protectedDoH\n", "", "unknown"}) {
    EXPECT_FALSE(ExtensionState::fromRawValue(text)) << text;
  }
  // The explicit length 13 keeps the embedded NUL, which a plain C-string would cut off; even that
  // trailing NUL makes the name unmatched.
  EXPECT_FALSE(ExtensionState::fromRawValue(std::string_view("protectedDoH\0", 13)));
}

}  // namespace
}  // namespace norvale::app::menubar
