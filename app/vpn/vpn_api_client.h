// VpnApiClient: the application's client of the vendor's two VPN endpoints, over the
// client-certificate session (the server knows the device by its certificate; nothing else is
// sent to identify it):
//   fetchRegions   GET "/api/v1/vpn/regions": the region list, exactly status 200 with a JSON
//                  object whose "regions" is an array of ids or of region objects; nothing on any
//                  failure. A non-empty list also replaces the region cache.
//   requestConfig  POST "/api/v1/vpn/config" {"client_public_key", "region"}: the WireGuard
//                  configuration of the region (200 or 201), `unauthorized` for 401 and 403 (the
//                  certificate refusal is reported to the device identity, once per reply), and
//                  otherwise an error text for the user: the server's "message" or "error", else
//                  "Server error (<status>)", a transport error's description, "Invalid VPN
//                  config" or "bad url".
// The region cache is the app-group preference "vpnRegionsCache" (an array of {"id", "name"}),
// the fallback list the 11 regions of the known-region table. Neither operation retries or logs.
//
// Threads: the two requests are tasks on the main loop (they run on the session's own thread
// while awaited); everything else is pure or reads and writes preferences, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/client_cert_manager.h"
#include "identity/mtls_session.h"
#include "platform/preferences.h"
#include "platform/task.h"
#include "v2_constants.h"

namespace norvale::app::vpn {

struct VpnRegion {
  std::string id;           // sent in configuration requests, e.g. "us-east-1"
  std::string displayName;  // shown to the user
  // The flag emoji of a known id, else the globe U+1F310.
  std::string flag() const;
  bool operator==(const VpnRegion&) const = default;
};

// The parsed configuration reply; texts are the server's, unchecked beyond parseVpnConfig.
struct VpnConfig {
  std::string serverPublicKey;                // non-empty
  std::string serverEndpoint;                 // non-empty
  std::string assignedIp;                     // non-empty
  std::vector<std::string> dnsServers;        // may be empty
  std::string allowedIps = "0.0.0.0/0, ::/0";
  int64_t persistentKeepalive = 25;           // seconds, as sent (may be 0 or negative)
  std::optional<std::string> regionDisplayName;
  bool operator==(const VpnConfig&) const = default;
};

// The outcome of a configuration request.
struct ConfigResult {
  enum class Kind { success, error, unauthorized };
  Kind kind = Kind::error;
  std::optional<VpnConfig> config;  // success
  std::string message;              // error: a text for the user

  static ConfigResult success(VpnConfig c) { return {Kind::success, std::move(c), {}}; }
  static ConfigResult error(std::string m) { return {Kind::error, std::nullopt, std::move(m)}; }
  static ConfigResult unauthorized() { return {Kind::unauthorized, std::nullopt, {}}; }
  bool operator==(const ConfigResult&) const = default;
};

class VpnApiClient {
 public:
  struct Parts {
    DeploymentSettings deployment;                        // the API host
    std::shared_ptr<identity::MtlsSession> session;
    std::shared_ptr<identity::ClientCertManager> certs;   // told of a refused certificate
    platform::PreferencesStore& preferences;
  };

  static constexpr std::chrono::seconds regionsRequestTimeout{10};
  static constexpr std::chrono::seconds configRequestTimeout{15};
  static constexpr std::string_view invalidConfigText = "Invalid VPN config";
  static constexpr std::string_view badUrlText = "bad url";

  explicit VpnApiClient(Parts parts) : parts_(std::move(parts)) {}

  platform::Task<std::optional<std::vector<VpnRegion>>> fetchRegions();
  // `publicKey` is the device's WireGuard public key (base64).
  platform::Task<ConfigResult> requestConfig(std::string publicKey, std::string region);

  std::vector<VpnRegion> loadRegionsFromCache() const;
  // The cache when it holds any region, else the fallback list: never empty.
  std::vector<VpnRegion> regionsForMenu() const;
  void saveRegionsToCache(const std::vector<VpnRegion>& regions) const;

  // ---- pure, exposed for tests and fuzz targets ----
  // A configuration reply body; none unless it is a JSON object with the three required texts
  // non-empty. Each field: snake-case key first, camel-case second, a wrongly typed value missing.
  static std::optional<VpnConfig> parseVpnConfig(std::string_view body);
  // A region reply body (of a 200): none unless it is a JSON object; its "regions" as a list.
  static std::optional<std::vector<VpnRegion>> parseRegions(std::string_view body);
  // The message of an error reply, "" when it has none.
  static std::string errorMessage(std::string_view body);
  // The table's name of a known id, else the id.
  static std::string displayName(std::string_view id);
  // The 11 regions of the table, in its order.
  static const std::vector<VpnRegion>& fallbackRegions();

 private:
  platform::Preferences suite() const;
  Parts parts_;
};

}  // namespace norvale::app::vpn
