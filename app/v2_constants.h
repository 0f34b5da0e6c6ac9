// The application's fixed names and numbers: identifiers shared with the tunnel extension,
// preference keys, keychain tags, API paths, update settings, tunnel addresses and timing.
// Nothing here is ever written. Seconds are floating-point; the entries marked integer are not.
//
// The vendor's hosts and resolver addresses are deployment settings, not constants: the values
// of DeploymentSettings default to names under the reserved "example" domain and documentation
// addresses, and a test points them at its loopback servers. URLs on those hosts are built
// from the settings in force.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/environment.h"

namespace norvale::app {

struct DeploymentSettings {
  // Scheme and host (and a port, if any) of the vendor's HTTPS API.
  std::string apiOrigin = "https://api.norvale.example";
  // Scheme and host of the vendor's download host.
  std::string downloadOrigin = "https://downloads.norvale.example";
  // Domain of the resolver-discovery query.
  std::string discoveryDomain = "discovery.norvale.example";
  // The vendor's anycast resolvers, in their fixed order.
  std::array<std::string, 4> anycastServers = {"192.0.2.1", "192.0.2.2", "198.51.100.1", "203.0.113.1"};
  // Scheme and host of the vendor's web site (the privacy page is its "/privacy").
  std::string websiteOrigin = "https://www.norvale.example";
  // A plain-HTTP page of the desktop's connectivity check, which a captive portal intercepts to
  // show its sign-in page.
  std::string captivePortalTestURL = "http://nmcheck.gnome.org/check_network_status.txt";
  // The vendor's plain-HTTP captive-portal probe: a fixed IPv4 address of the vendor, port 80,
  // the path "/probe"; its own reply carries the marker "norvale-probe-ok".
  std::string portalProbeURL = "http://198.51.100.80/probe";
  // The domain of the vendor's API hosts: a redirect to it or under it is no captive portal.
  std::string vendorDomain = "norvale.example";
  // The host the post-connect check resolves through a new VPN tunnel; the vendor's DNS answers
  // it with the sentinel address. The suite's "vpnSentinelHost" overrides it.
  std::string vpnSentinelHost = "vpn-sentinel.norvale.example";
};

// A small fixed set of texts.
template <size_t N>
struct TextSet {
  std::array<std::string_view, N> items;
  constexpr size_t size() const { return N; }
  constexpr bool contains(std::string_view text) const {
    for (std::string_view item : items) {
      if (item == text) return true;
    }
    return false;
  }
};

namespace V2Constants {

inline constexpr std::string_view appBundleId = "com.norvale.Norvale";
inline constexpr std::string_view extensionBundleId = "com.norvale.Norvale.network-extension";
inline constexpr std::string_view teamId = "K7Q2XV9LMP";
inline constexpr std::string_view appGroupIdentifier = "K7Q2XV9LMP.com.norvale.Norvale";
// The single-instance lock file, in the app-group container: never deleted, not even by the
// complete uninstall (a running instance holds it).
inline constexpr std::string_view instanceLockFileName = "instance.lock";
inline constexpr std::string_view keychainAccessGroup = "K7Q2XV9LMP.com.norvale.shared";
inline constexpr std::string_view platformName = "macos";
inline constexpr std::string_view telemetryPlatformName = "macos_tun";
inline constexpr std::string_view protectionIntentKey = "v2.protectionIntent";
inline constexpr std::string_view stateChangedDarwinNotification = "com.norvale.Norvale.stateChanged";
inline constexpr std::string_view tunnelLocalizedDescription = "Norvale Fraud Protection";
inline constexpr std::string_view wgConfigOptionKey = "wgConfig";
inline constexpr std::string_view warningCaTrustedOptionKey = "warningCaTrusted";
inline constexpr std::string_view defaultVpnRegion = "us-east-1";
inline constexpr std::string_view tunnelRemoteAddress = "10.0.0.1";
inline constexpr std::string_view tunnelLocalAddress = "10.0.0.2";
inline constexpr std::string_view tunnelLocalAddressV6 = "fd00::2";
inline constexpr std::string_view tunnelDnsSinkV4 = "10.255.255.254";
inline constexpr std::string_view tunnelDnsSinkV6 = "fd00::ff:fe";
inline constexpr int tunnelMtu = 1500;
// The tunnel's own addresses, never to be taken for a network's DNS server.
inline constexpr TextSet<5> ownTunAddresses{
    {tunnelRemoteAddress, tunnelLocalAddress, tunnelLocalAddressV6, tunnelDnsSinkV4, tunnelDnsSinkV6}};
inline constexpr double coreIdentityTickFreshSeconds = 93'600;  // 26 hours
inline constexpr bool coreOwnsIdentityCustody = true;

inline const std::array<std::string, 4>& anycastServers(const DeploymentSettings& s) { return s.anycastServers; }
inline const std::string& discoveryDomain(const DeploymentSettings& s) { return s.discoveryDomain; }

// The file in which the tunnel host records its identity ticks, computed at each call:
// "identity_driver_tick" in the app-group container, else in the tunnel host's own (root's)
// application-support folder "NorvaleV2" under the system root. Neither created nor read here.
std::filesystem::path coreIdentityTickStampURL(const platform::AppEnvironment& env);

namespace ProviderMessage {
inline constexpr std::string_view getState = "getState";
inline constexpr std::string_view getEvents = "getEvents";
}  // namespace ProviderMessage

namespace ProviderMessageExt {
inline constexpr std::string_view getExtensionState = "getExtensionState";
// Followed by "true" or "false".
inline constexpr std::string_view setWarningCaTrustedPrefix = "setWarningCaTrusted:";
inline constexpr std::string_view identityRejected = "identityRejected";
}  // namespace ProviderMessageExt

// HTTPS URLs on the vendor's API host.
namespace API {
inline constexpr std::string_view enrollPath = "/api/v1/enroll";
inline constexpr std::string_view eventsPath = "/api/v1/events";
inline constexpr std::string_view logsPath = "/api/v1/logs";
inline constexpr std::string_view vpnConfigPath = "/api/v1/vpn/config";
inline constexpr std::string_view vpnRegionsPath = "/api/v1/vpn/regions";
// The host alone, no path.
std::string baseURL(const DeploymentSettings& s);
std::string enrollURL(const DeploymentSettings& s);
std::string eventsURL(const DeploymentSettings& s);
std::string logsURL(const DeploymentSettings& s);
std::string vpnConfigURL(const DeploymentSettings& s);
std::string vpnRegionsURL(const DeploymentSettings& s);
}  // namespace API

namespace Update {
inline constexpr std::string_view basePath = "/macos";
inline constexpr std::string_view versionManifestFile = "version.json";
inline constexpr double checkIntervalSeconds = 86'400;
// Keys of the standard preferences.
inline constexpr std::string_view lastCheckKey = "com.norvale.lastUpdateCheck";
inline constexpr std::string_view skippedVersionKey = "com.norvale.skippedVersion";
// The download host with the path "/macos".
std::string baseURL(const DeploymentSettings& s);
// The base URL, "/" and the manifest file.
std::string manifestURL(const DeploymentSettings& s);
}  // namespace Update

namespace Certs {
inline constexpr std::string_view rootCAResource = "NorvaleRootCA";
inline constexpr std::string_view clientCAResource = "NorvaleClientCA";
inline constexpr std::string_view rootCACommonName = "Norvale Root CA";
}  // namespace Certs

namespace Keychain {
inline constexpr std::string_view accessGroup = "K7Q2XV9LMP.com.norvale.shared";
inline constexpr std::string_view legacyAccessGroup = "group.com.norvale.shared";
inline constexpr std::string_view privateKeyTag = "com.norvale.client.privatekey";
inline constexpr std::string_view pendingPrivateKeyTag = "com.norvale.client.privatekey.pending";
inline constexpr std::string_view certificateLabel = "Norvale Client";
inline constexpr std::string_view clientCALabel = "Norvale Client CA";
inline constexpr int caRolloverVersion = 2;  // integer
inline constexpr double enrollCooldownSeconds = 120;
inline constexpr double recoveryIntervalSeconds = 600;
inline constexpr double recoverySuccessBackoffSeconds = 21'600;  // 6 hours
inline constexpr int maxEnrollRetries = 3;  // integer
inline constexpr std::string_view wgService = "com.norvale.wireguard";
inline constexpr std::string_view wgPrivateKeyTag = "com.norvale.wireguard.privatekey";
inline constexpr std::string_view wgPublicKeyTag = "com.norvale.wireguard.publickey";
}  // namespace Keychain

// Keys of the app-group preference suite.
namespace DefaultsKeys {
inline constexpr std::string_view deviceId = "deviceId";
inline constexpr std::string_view certSerial = "certSerial";
inline constexpr std::string_view certExpiry = "certExpiry";
inline constexpr std::string_view enrollmentCooldownUntil = "enrollmentCooldownUntil";
inline constexpr std::string_view certRejectedByServer = "certRejectedByServer";
inline constexpr std::string_view caRolloverVersion = "caRolloverVersion";
inline constexpr std::string_view certRecoveryAttemptAt = "certRecoveryAttemptAt";
inline constexpr std::string_view certRecoverySuccessAt = "certRecoverySuccessAt";
inline constexpr std::string_view rootCAInstalled = "rootCAInstalled";
inline constexpr std::string_view rootCATrustDeclined = "rootCATrustDeclined";
inline constexpr std::string_view rootCATrustDomain = "rootCATrustDomain";
inline constexpr std::string_view vpnRegion = "vpnRegion";
inline constexpr std::string_view vpnEnabled = "vpnEnabled";
inline constexpr std::string_view vpnAutoConnect = "vpnAutoConnect";
inline constexpr std::string_view vpnWasConnected = "vpnWasConnected";
inline constexpr std::string_view vpnLastConnectedAt = "vpnLastConnectedAt";
inline constexpr std::string_view vpnRegionsCache = "vpnRegionsCache";
inline constexpr std::string_view lastHeartbeat = "lastHeartbeat";
inline constexpr std::string_view hasShownOnboarding = "hasShownOnboarding";
inline constexpr std::string_view awaitingSetupNotifiedAt = "awaitingSetupNotifiedAt";
inline constexpr std::string_view routerDns = "routerDns";
inline constexpr std::string_view isProtected = "isProtected";
}  // namespace DefaultsKeys

}  // namespace V2Constants

}  // namespace norvale::app
