// The menu demo's state fixture: a JSON object that says what the machine looks like when the
// menu bar starts. Every member is optional; unknown members are refused, so a misspelt key is
// an error rather than a silently ignored state.
//
//   "intent"            Bool, stored "v2.protectionIntent" (absent: the registered default, on)
//   "suiteAvailable"    Bool, false: the app-group suite cannot be opened
//   "tunnel"            {"status": "connected" | "connecting" | "disconnected" | …,
//                        "extensionState": raw state name, "events": text}: a configuration the
//                        system keeps, its tunnel in that status, the extension answering
//   "published"         the protection controller's published values after launch:
//                        "isProtected", "isConnecting" (Bool), "statusMessage" (text),
//                        "errorMessage" (text or null), "extensionState" (raw state name)
//   "rootTrusted", "rootTrustDeclined", "installSucceeds" (Bool)
//   "certificate"       {"serial": text, "expiry": text} stored as "certSerial" / "certExpiry";
//                        "reenrollSerial"/"reenrollExpiry": what a re-enrollment stores (none:
//                        it fails)
//   "vpn"               {"region": id, "autoConnect": Bool, "regions": [{"id", "name",
//                        "flag"}], "cached": Bool (the list is the server's cache, else the
//                        built-in list), "fetched": [regions a background fetch brings]}
//   "update"            {"version": text, "decision": raw decision name}
//   "log"               [{"level", "component", "message"}] written to the support log
//   "now"               the wall clock, an internet date-time
//   "missingAssets", "missingSymbols"  [names] taken out of the catalog
//   "bundle"            {"shortVersion": text, "build": text}
//   "statusItemFailures"  how many status items come without a button (0-10)
// parseMenuFixture never throws: a fixture or the text of what is wrong with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "menubar/extension_state.h"
#include "menubar/neighbours.h"
#include "platform/clocks.h"

namespace norvale::app::demo {

struct MenuFixture {
  struct Tunnel {
    int status = 0;
    std::string extensionState = "protectedDoH";
    std::optional<std::string> events;
  };
  struct Published {
    std::optional<bool> isProtected;
    std::optional<bool> isConnecting;
    std::optional<std::string> statusMessage;
    std::optional<std::optional<std::string>> errorMessage;  // null clears it
    std::optional<menubar::ExtensionState> extensionState;
  };
  struct LogLine {
    std::string level;
    std::string component;
    std::string message;
  };

  std::optional<bool> intent;
  bool suiteAvailable = true;
  std::optional<Tunnel> tunnel;
  Published published;
  bool rootTrusted = false;
  bool rootTrustDeclined = false;
  bool installSucceeds = true;
  std::optional<std::string> certSerial;
  std::optional<std::string> certExpiry;
  std::optional<std::string> reenrollSerial;
  std::string reenrollExpiry;
  std::optional<std::string> vpnRegion;
  std::optional<bool> vpnAutoConnect;
  std::vector<menubar::VpnRegion> regions;
  bool regionsCached = false;
  std::vector<menubar::VpnRegion> fetchedRegions;
  std::optional<std::string> updateVersion;
  std::string updateDecision;
  std::vector<LogLine> log;
  platform::Date now{};
  std::vector<std::string> missingAssets;
  std::vector<std::string> missingSymbols;
  std::optional<std::string> shortVersion;
  std::optional<std::string> buildVersion;
  int statusItemFailures = 0;
};

// At most this many bytes of fixture text and log lines are read.
inline constexpr size_t maxFixtureBytes = 4 * 1024 * 1024;
inline constexpr size_t maxFixtureLogLines = 10'000;

std::variant<MenuFixture, std::string> parseMenuFixture(std::string_view text);

}  // namespace norvale::app::demo
