/*
 * Talks to the VPN API and reads its answers. fetchRegions and requestConfig build URLs from the
 * deployment settings, send them through the session's HTTPS client, and pass the bodies to the
 * static parsers. The parsers try snake_case keys before camelCase ones and treat any body that is
 * not a JSON object as unreadable. Fetched non-empty region lists are written to the app-group
 * suite's region cache, which loadRegionsFromCache reads back in the same id/name form. The fixed
 * region table supplies display names, flags and the fallback list when an id is unknown or the
 * cache is empty.
 */
#include "vpn/vpn_api_client.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/https_client.h"
#include "platform/url.h"

namespace norvale::app::vpn {

using nlohmann::json;

namespace {

struct KnownRegion {
  std::string_view id;
  std::string_view name;
  std::string_view country;  // ISO 3166 code: the flag's two regional indicators
};

// This order is the fallback list's order; lookups scan it by exact id.
constexpr std::array<KnownRegion, 11> kKnownRegions{{
    {"us-east-1", "United States (East)", "US"},
    {"us-west-2", "United States (West)", "US"},
    {"eu-west-1", "Ireland", "IE"},
    {"eu-central-1", "Germany", "DE"},
    {"eu-west-2", "United Kingdom", "GB"},
    {"ap-southeast-1", "Singapore", "SG"},
    {"ap-southeast-2", "Australia", "AU"},
    {"ap-northeast-1", "Japan", "JP"},
    {"ap-south-1", "India", "IN"},
    {"ca-central-1", "Canada", "CA"},
    {"sa-east-1", "Brazil", "BR"},
}};

constexpr std::string_view kGlobe = "\U0001F310";

// Case-sensitive match; null means unknown, which callers turn into kGlobe or the id itself.
const KnownRegion* known(std::string_view id) {
  for (const KnownRegion& region : kKnownRegions) {
    if (region.id == id) return &region;
  }
  return nullptr;
}

// A flag emoji: one regional indicator symbol (U+1F1E6 + letter) per letter, in UTF-8.
std::string flagOf(std::string_view country) {
  std::string out;
  for (const char letter : country) {
    // Every table country is two uppercase letters, so each flag is 8 bytes; for "US", 'U' gives
    // 0x1F1E6 + 20 = 0x1F1FA.
    const uint32_t cp = 0x1F1E6 + static_cast<uint32_t>(letter - 'A');
    // Four-byte UTF-8: 0x1F1FA becomes F0 9F 87 BA (the top 3 bits, then three 6-bit groups).
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::optional<json> objectOf(std::string_view body) {
  // Without exceptions, bad JSON parses to a discarded value, which is not an object, so malformed
  // bodies and top-level arrays both give nullopt.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

const json* member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The first of the keys whose value has the type `is` accepts.
template <class Test>
const json* firstTyped(const json& object, std::string_view snake, std::string_view camel, Test is) {
  // A snake key of the wrong type does not hide a well-typed camel one: {"allowed_ips": 5,
  // "allowedIps": "x"} yields "x".
  for (std::string_view key : {snake, camel}) {
    if (const json* value = member(object, key); value != nullptr && is(*value)) return value;
  }
  return nullptr;
}

bool isText(const json& v) { return v.is_string(); }

bool isTextArray(const json& v) {
  // An empty array counts as a text array.
  if (!v.is_array()) return false;
  for (const json& element : v) {
    if (!element.is_string()) return false;
  }
  return true;
}

// A JSON integer that fits a signed 64-bit number (floating-point numbers are not integers here).
bool isInteger(const json& v) {
  // nlohmann stores non-negative integers as unsigned: 25 passes, 2^63 is refused; negatives pass
  // below, and 25.0 never does.
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return v.is_number_integer();
}

std::optional<VpnRegion> regionOfObject(const json& element) {
  const json* id = member(element, "id");
  // "region" is consulted only when "id" is absent or not text.
  if (id == nullptr || !id->is_string()) id = member(element, "region");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  VpnRegion region{id->get<std::string>(), {}};
  const json* name = member(element, "display_name");
  if (name == nullptr || !name->is_string()) name = member(element, "displayName");
  // Without a text name: the table's name, or for an unknown id the id itself.
  region.displayName = name != nullptr && name->is_string() ? name->get<std::string>()
                                                             : VpnApiClient::displayName(region.id);
  return region;
}

}  // namespace

std::string VpnRegion::flag() const {
  const KnownRegion* region = known(id);
  return region ? flagOf(region->country) : std::string(kGlobe);
}

std::string VpnApiClient::displayName(std::string_view id) {
  const KnownRegion* region = known(id);
  // E.g. "eu-west-1" gives "Ireland"; an unknown "xx-test-1" comes back unchanged.
  return std::string(region ? region->name : id);
}

const std::vector<VpnRegion>& VpnApiClient::fallbackRegions() {
  // Built once on first use, in table order; the returned reference stays valid for the program's
  // life.
  static const std::vector<VpnRegion> list = [] {
    std::vector<VpnRegion> out;
    for (const KnownRegion& region : kKnownRegions) out.push_back({std::string(region.id), std::string(region.name)});
    return out;
  }();
  return list;
}

// ---- parsing ----

std::optional<VpnConfig> VpnApiClient::parseVpnConfig(std::string_view body) {
  const std::optional<json> doc = objectOf(body);
  if (!doc) return std::nullopt;
  const auto requiredText = [&](std::string_view snake, std::string_view camel) -> std::optional<std::string> {
    const json* value = firstTyped(*doc, snake, camel, isText);
    // An empty text under the snake key does not fall back to the camel key, since firstTyped
    // stops at the first text.
    if (value == nullptr || value->get_ref<const std::string&>().empty()) return std::nullopt;
    return value->get<std::string>();
  };
  std::optional<std::string> serverPublicKey = requiredText("server_public_key", "serverPublicKey");
  std::optional<std::string> serverEndpoint = requiredText("server_endpoint", "serverEndpoint");
  std::optional<std::string> assignedIp = requiredText("assigned_ip", "assignedIp");
  // Only these three are required; the rest keep VpnConfig's defaults when absent or wrongly
  // typed.
  if (!serverPublicKey || !serverEndpoint || !assignedIp) return std::nullopt;

  VpnConfig config;
  config.serverPublicKey = std::move(*serverPublicKey);
  config.serverEndpoint = std::move(*serverEndpoint);
  config.assignedIp = std::move(*assignedIp);
  // One non-text element drops the whole DNS list.
  if (const json* dns = firstTyped(*doc, "dns_servers", "dnsServers", isTextArray)) {
    for (const json& server : *dns) config.dnsServers.push_back(server.get<std::string>());
  }
  if (const json* allowed = firstTyped(*doc, "allowed_ips", "allowedIps", isText)) {
    config.allowedIps = allowed->get<std::string>();
  }
  if (const json* keepalive = firstTyped(*doc, "persistent_keepalive", "persistentKeepalive", isInteger)) {
    config.persistentKeepalive = keepalive->get<int64_t>();
  }
  if (const json* name = firstTyped(*doc, "region_display_name", "regionDisplayName", isText)) {
    config.regionDisplayName = name->get<std::string>();
  }
  return config;
}

std::optional<std::vector<VpnRegion>> VpnApiClient::parseRegions(std::string_view body) {
  const std::optional<json> doc = objectOf(body);
  if (!doc) return std::nullopt;
  std::vector<VpnRegion> regions;
  const json* list = member(*doc, "regions");
  // An object without a "regions" array is a valid empty answer, unlike an unreadable body, which
  // gives nullopt.
  if (list == nullptr || !list->is_array()) return regions;
  // A plain id list such as ["us-east-1"] takes its names from the table.
  if (isTextArray(*list)) {
    for (const json& id : *list) regions.push_back({id.get<std::string>(), displayName(id.get_ref<const std::string&>())});
    return regions;
  }
  for (const json& element : *list) {
    if (!element.is_object()) return std::vector<VpnRegion>{};  // a mixed array reads as none
  }
  for (const json& element : *list) {
    // Objects without a text id are skipped, so the result can be shorter than the array.
    if (std::optional<VpnRegion> region = regionOfObject(element)) regions.push_back(std::move(*region));
  }
  return regions;
}

std::string VpnApiClient::errorMessage(std::string_view body) {
  const std::optional<json> doc = objectOf(body);
  // A non-JSON error page gives an empty text, which requestConfig replaces with a status text.
  if (!doc) return {};
  const json* message = member(*doc, "message");
  if (message == nullptr || !message->is_string()) message = member(*doc, "error");
  // An empty "message" text is a message: it does not fall back to "error".
  return message != nullptr && message->is_string() ? message->get<std::string>() : std::string();
}

// ---- requests ----

platform::Task<std::optional<std::vector<VpnRegion>>> VpnApiClient::fetchRegions() {
  const std::optional<platform::Url> url = platform::Url::parse(V2Constants::API::vpnRegionsURL(parts_.deployment));
  // A bad URL, a transport failure or a non-200 status gives nullopt, which is distinct from an
  // empty list.
  if (!url) co_return std::nullopt;
  platform::HttpRequest request(*url);
  request.method = "GET";
  request.headers = {{"Accept", "application/json"}};
  request.timeout = regionsRequestTimeout;
  const std::shared_ptr<platform::HttpsSession> session = parts_.session->client();
  const platform::HttpResult result = co_await session->send(std::move(request));
  if (!result.ok() || result.response().status != 200) co_return std::nullopt;
  std::optional<std::vector<VpnRegion>> regions = parseRegions(result.response().body);
  // Only a non-empty list replaces the cache, so an empty answer keeps the previous regions.
  if (regions && !regions->empty()) saveRegionsToCache(*regions);
  co_return regions;
}

platform::Task<ConfigResult> VpnApiClient::requestConfig(std::string publicKey, std::string region) {
  const std::optional<platform::Url> url = platform::Url::parse(V2Constants::API::vpnConfigURL(parts_.deployment));
  if (!url) co_return ConfigResult::error(std::string(badUrlText));
  platform::HttpRequest request(*url);
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  try {
    request.body = json{{"client_public_key", publicKey}, {"region", region}}.dump();
  } catch (const json::exception&) {
    request.body.clear();  // a text that is not UTF-8: the request goes without a body
  }
  request.timeout = configRequestTimeout;
  const std::shared_ptr<platform::HttpsSession> session = parts_.session->client();
  const platform::HttpResult result = co_await session->send(std::move(request));
  // A transport failure reports the platform error's localized description.
  if (!result.ok()) co_return ConfigResult::error(result.error().localized_description);

  const long status = result.response().status;
  const std::string& body = result.response().body;
  // A 200 or 201 whose body lacks the three required texts is an error, not unauthorized.
  if (status == 200 || status == 201) {
    std::optional<VpnConfig> config = parseVpnConfig(body);
    if (!config) co_return ConfigResult::error(std::string(invalidConfigText));
    co_return ConfigResult::success(std::move(*config));
  }
  if (status == 401 || status == 403) {
    // Without certs, the rejection is reported to the caller but not noted anywhere.
    if (parts_.certs) parts_.certs->noteServerRejectedCertificate();
    co_return ConfigResult::unauthorized();
  }
  std::string message = errorMessage(body);
  // E.g. a 502 without a usable JSON message gives "Server error (502)".
  if (message.empty()) message = "Server error (" + std::to_string(status) + ")";
  co_return ConfigResult::error(std::move(message));
}

// ---- the region cache ----

platform::Preferences VpnApiClient::suite() const { return parts_.preferences.open(V2Constants::appGroupIdentifier); }

std::vector<VpnRegion> VpnApiClient::loadRegionsFromCache() const {
  const std::optional<platform::PrefArray> stored = suite().array(V2Constants::DefaultsKeys::vpnRegionsCache);
  // When no stored array is found, the cache reads as empty.
  if (!stored) return {};
  // Every element must be a dictionary of texts, or the whole cache reads as empty.
  for (const platform::PrefValue& element : *stored) {
    const platform::PrefDict* entry = element.as<platform::PrefDict>();
    if (entry == nullptr) return {};
    for (const auto& [key, value] : *entry) {
      if (value.as<std::string>() == nullptr) return {};
    }
  }
  std::vector<VpnRegion> regions;
  // The validation above guarantees the casts below succeed; extra keys are ignored.
  for (const platform::PrefValue& element : *stored) {
    const platform::PrefDict& entry = *element.as<platform::PrefDict>();
    auto id = entry.find("id");
    auto name = entry.find("name");
    // An entry lacking "id" or "name" is skipped, not fatal.
    if (id == entry.end() || name == entry.end()) continue;
    regions.push_back({*id->second.as<std::string>(), *name->second.as<std::string>()});
  }
  return regions;
}

std::vector<VpnRegion> VpnApiClient::regionsForMenu() const {
  std::vector<VpnRegion> cached = loadRegionsFromCache();
  // Unlike ApiVpnRegions, no policy filter is applied here.
  return cached.empty() ? fallbackRegions() : cached;
}

void VpnApiClient::saveRegionsToCache(const std::vector<VpnRegion>& regions) const {
  platform::PrefArray stored;
  for (const VpnRegion& region : regions) {
    // The "id" and "name" keys match what loadRegionsFromCache reads back.
    stored.emplace_back(platform::PrefDict{{"id", region.id}, {"name", region.displayName}});
  }
  // The whole previous cache is overwritten, not merged.
  suite().set(V2Constants::DefaultsKeys::vpnRegionsCache, std::move(stored));
}

}  // namespace norvale::app::vpn
