/*
 * Turns fixture JSON text into a MenuFixture, or into one message naming the first thing wrong.
 * read() walks the top-level object section by section: onlyKeys first refuses keys it does not
 * list, then small readers fill fields, each leaving its target untouched when the key is absent
 * and returning a Problem when the JSON type is wrong. The first Problem stops reading, so later
 * sections go unchecked. Absent keys keep MenuFixture's defaults, except now, which
 * parseMenuFixture presets before reading.
 */
#include "demo/menu_fixture.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <map>

#include "platform/dates.h"
#include "platform/tunnel_system.h"

namespace norvale::app::demo {

namespace {

using nlohmann::json;

// A failure while reading, carried out as a value.
struct Problem {
  std::string text;
};

// The transparent comparator lets find take text of other string types without building a key.
const std::map<std::string, int, std::less<>> kStatuses{
    {"invalid", platform::TunnelStatus::invalid},       {"disconnected", platform::TunnelStatus::disconnected},
    {"connecting", platform::TunnelStatus::connecting}, {"connected", platform::TunnelStatus::connected},
    {"reasserting", platform::TunnelStatus::reasserting}, {"disconnecting", platform::TunnelStatus::disconnecting},
};

// Keys match exactly, case included; {"intnt": true} gives unknown key "intnt" in the fixture. A
// non-object, such as a region given as a bare text, is refused before any key is checked.
std::optional<Problem> onlyKeys(const json& object, std::string_view where, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return Problem{std::string(where) + " must be an object"};
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (std::string_view k : keys) known = known || key == k;
    if (!known) return Problem{"unknown key \"" + key + "\" in " + std::string(where)};
  }
  return std::nullopt;
}

// JSON null is not a boolean, so it is refused rather than read as absent.
std::optional<Problem> readBool(const json& object, std::string_view key, std::optional<bool>& out) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_boolean()) return Problem{"\"" + std::string(key) + "\" must be true or false"};
  out = it->get<bool>();
  return std::nullopt;
}

// Writes only when the key is present, so a field's default survives an absent key.
std::optional<Problem> readBool(const json& object, std::string_view key, bool& out) {
  std::optional<bool> read;
  if (auto p = readBool(object, key, read)) return p;
  if (read) out = *read;
  return std::nullopt;
}

std::optional<Problem> readText(const json& object, std::string_view key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_string()) return Problem{"\"" + std::string(key) + "\" must be a text"};
  out = it->get<std::string>();
  return std::nullopt;
}

// A text that is not a known raw value is refused by naming that text.
std::optional<Problem> readState(const json& object, std::string_view key, std::optional<menubar::ExtensionState>& out) {
  std::optional<std::string> raw;
  if (auto p = readText(object, key, raw)) return p;
  if (!raw) return std::nullopt;
  out = menubar::ExtensionState::fromRawValue(*raw);
  if (!out) return Problem{"\"" + *raw + "\" is not an extension state"};
  return std::nullopt;
}

// Appends to whatever the list already holds; any element that is not a text fails the whole list.
std::optional<Problem> readNames(const json& object, std::string_view key, std::vector<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_array()) return Problem{"\"" + std::string(key) + "\" must be a list of texts"};
  for (const json& name : *it) {
    if (!name.is_string()) return Problem{"\"" + std::string(key) + "\" must be a list of texts"};
    out.push_back(name.get<std::string>());
  }
  return std::nullopt;
}

// Each region needs a non-empty "id"; "name" falls back to the id and "flag" to a fixed default,
// so {"id":"eu-central-1"} gives a region named "eu-central-1".
std::optional<Problem> readRegions(const json& object, std::string_view key, std::vector<menubar::VpnRegion>& out) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_array()) return Problem{"\"" + std::string(key) + "\" must be a list of regions"};
  for (const json& entry : *it) {
    if (auto p = onlyKeys(entry, "a region", {"id", "name", "flag"})) return p;
    std::optional<std::string> id, name, flag;
    if (auto p = readText(entry, "id", id)) return p;
    if (auto p = readText(entry, "name", name)) return p;
    if (auto p = readText(entry, "flag", flag)) return p;
    if (!id || id->empty()) return Problem{"a region needs an \"id\""};
    out.push_back(menubar::VpnRegion{*id, name.value_or(*id), flag.value_or("\U0001F310")});
  }
  return std::nullopt;
}

std::optional<Problem> read(const json& root, MenuFixture& f) {
  if (auto p = onlyKeys(root, "the fixture",
                        {"intent", "suiteAvailable", "tunnel", "published", "rootTrusted", "rootTrustDeclined",
                         "installSucceeds", "certificate", "vpn", "update", "log", "now", "missingAssets",
                         "missingSymbols", "bundle", "statusItemFailures"})) {
    return p;
  }
  if (auto p = readBool(root, "intent", f.intent)) return p;
  if (auto p = readBool(root, "suiteAvailable", f.suiteAvailable)) return p;
  if (auto p = readBool(root, "rootTrusted", f.rootTrusted)) return p;
  if (auto p = readBool(root, "rootTrustDeclined", f.rootTrustDeclined)) return p;
  if (auto p = readBool(root, "installSucceeds", f.installSucceeds)) return p;
  if (auto p = readNames(root, "missingAssets", f.missingAssets)) return p;
  if (auto p = readNames(root, "missingSymbols", f.missingSymbols)) return p;

  // A "tunnel" object, even empty, makes the fixture describe an installed tunnel, keeping the
  // default status and state for absent keys; "status" must be a name in kStatuses.
  if (const auto it = root.find("tunnel"); it != root.end()) {
    if (auto p = onlyKeys(*it, "\"tunnel\"", {"status", "extensionState", "events"})) return p;
    MenuFixture::Tunnel tunnel;
    std::optional<std::string> status, state;
    if (auto p = readText(*it, "status", status)) return p;
    if (auto p = readText(*it, "extensionState", state)) return p;
    if (auto p = readText(*it, "events", tunnel.events)) return p;
    if (status) {
      const auto known = kStatuses.find(*status);
      if (known == kStatuses.end()) return Problem{"\"" + *status + "\" is not a tunnel status"};
      tunnel.status = known->second;
    }
    if (state) tunnel.extensionState = *state;
    f.tunnel = tunnel;
  }

  if (const auto it = root.find("published"); it != root.end()) {
    if (auto p = onlyKeys(*it, "\"published\"",
                          {"isProtected", "isConnecting", "statusMessage", "errorMessage", "extensionState"})) {
      return p;
    }
    if (auto p = readBool(*it, "isProtected", f.published.isProtected)) return p;
    if (auto p = readBool(*it, "isConnecting", f.published.isConnecting)) return p;
    if (auto p = readText(*it, "statusMessage", f.published.statusMessage)) return p;
    if (auto p = readState(*it, "extensionState", f.published.extensionState)) return p;
    // Three cases: absent leaves errorMessage unset so the demo keeps the controller's message;
    // null sets it to an empty message, which clears it; a text sets that text.
    if (const auto error = it->find("errorMessage"); error != it->end()) {
      if (error->is_null()) {
        f.published.errorMessage = std::optional<std::string>();
      } else if (error->is_string()) {
        f.published.errorMessage = std::optional<std::string>(error->get<std::string>());
      } else {
        return Problem{"\"errorMessage\" must be a text or null"};
      }
    }
  }

  if (const auto it = root.find("certificate"); it != root.end()) {
    if (auto p = onlyKeys(*it, "\"certificate\"", {"serial", "expiry", "reenrollSerial", "reenrollExpiry"})) return p;
    std::optional<std::string> reenrollExpiry;
    if (auto p = readText(*it, "serial", f.certSerial)) return p;
    if (auto p = readText(*it, "expiry", f.certExpiry)) return p;
    if (auto p = readText(*it, "reenrollSerial", f.reenrollSerial)) return p;
    if (auto p = readText(*it, "reenrollExpiry", reenrollExpiry)) return p;
    // Unlike reenrollSerial, an absent expiry becomes the empty text.
    f.reenrollExpiry = reenrollExpiry.value_or("");
  }

  // "cached" decides in the demo whether "regions" fills the cache or the built-in list; "fetched"
  // is what a later fetch returns.
  if (const auto it = root.find("vpn"); it != root.end()) {
    if (auto p = onlyKeys(*it, "\"vpn\"", {"region", "autoConnect", "regions", "cached", "fetched"})) return p;
    if (auto p = readText(*it, "region", f.vpnRegion)) return p;
    if (auto p = readBool(*it, "autoConnect", f.vpnAutoConnect)) return p;
    if (auto p = readBool(*it, "cached", f.regionsCached)) return p;
    if (auto p = readRegions(*it, "regions", f.regions)) return p;
    if (auto p = readRegions(*it, "fetched", f.fetchedRegions)) return p;
  }

  if (const auto it = root.find("update"); it != root.end()) {
    if (auto p = onlyKeys(*it, "\"update\"", {"version", "decision"})) return p;
    std::optional<std::string> decision;
    if (auto p = readText(*it, "version", f.updateVersion)) return p;
    if (auto p = readText(*it, "decision", decision)) return p;
    // Both keys are required together; either alone is refused.
    if (!f.updateVersion || !decision) return Problem{"\"update\" needs a \"version\" and a \"decision\""};
    f.updateDecision = *decision;
  }

  if (const auto it = root.find("log"); it != root.end()) {
    if (!it->is_array()) return Problem{"\"log\" must be a list of lines"};
    // The line count is checked before any entry is read; each line defaults to level "info",
    // component "Demo" and an empty message.
    if (it->size() > maxFixtureLogLines) return Problem{"\"log\" holds more than 10000 lines"};
    for (const json& entry : *it) {
      if (auto p = onlyKeys(entry, "a log line", {"level", "component", "message"})) return p;
      std::optional<std::string> level, component, message;
      if (auto p = readText(entry, "level", level)) return p;
      if (auto p = readText(entry, "component", component)) return p;
      if (auto p = readText(entry, "message", message)) return p;
      f.log.push_back({level.value_or("info"), component.value_or("Demo"), message.value_or("")});
    }
  }

  if (const auto it = root.find("now"); it != root.end()) {
    if (!it->is_string()) return Problem{"\"now\" must be a text"};
    const auto now = platform::parseInternetDateTime(it->get<std::string>());
    if (!now) return Problem{"\"now\" is not an internet date-time (2026-01-31T08:00:00Z)"};
    f.now = *now;
  }

  if (const auto it = root.find("bundle"); it != root.end()) {
    if (auto p = onlyKeys(*it, "\"bundle\"", {"shortVersion", "build"})) return p;
    if (auto p = readText(*it, "shortVersion", f.shortVersion)) return p;
    if (auto p = readText(*it, "build", f.buildVersion)) return p;
  }

  if (const auto it = root.find("statusItemFailures"); it != root.end()) {
    // Only JSON integers pass, so 2.0 is refused as well as -1 and 11.
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 10) {
      return Problem{"\"statusItemFailures\" must be a whole number from 0 to 10"};
    }
    f.statusItemFailures = static_cast<int>(it->get<int64_t>());
  }
  return std::nullopt;
}

}  // namespace

std::variant<MenuFixture, std::string> parseMenuFixture(std::string_view text) {
  // Size is checked before parsing, which runMenuDemo relies on by reading one byte past the
  // limit.
  if (text.size() > maxFixtureBytes) return std::string("the fixture is larger than 4 MiB");
  // Passing false turns off exceptions, so malformed text comes back as a discarded value instead
  // of throwing.
  const json root = json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded()) return std::string("the fixture is not JSON");
  MenuFixture fixture;
  // The default time is preset here, so a fixture without "now" still gets a fixed wall clock.
  fixture.now = *platform::parseInternetDateTime("2025-06-01T12:00:00Z");
  if (auto problem = read(root, fixture)) return problem->text;
  return fixture;
}

}  // namespace norvale::app::demo
